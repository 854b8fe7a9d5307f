// The NVIDIA encode interface as the native encoder uses it: the two entry
// points of the library, the function list and the structures and constants
// of the calls made, written from the interface's description (fields the
// encoder does not touch are left out, so these layouts are our own).
#pragma once

#include <cstdint>
#include <string>

namespace nvenc::api {

  using NVENCSTATUS = std::int32_t;

  enum status_e : NVENCSTATUS {
    NV_ENC_SUCCESS = 0,
    NV_ENC_ERR_INVALID_PTR = 6,
    NV_ENC_ERR_INVALID_PARAM = 8,
    NV_ENC_ERR_INVALID_CALL = 9,
    NV_ENC_ERR_OUT_OF_MEMORY = 10,
    NV_ENC_ERR_UNSUPPORTED_PARAM = 12,
    NV_ENC_ERR_INVALID_VERSION = 15,
    NV_ENC_ERR_GENERIC = 20,
  };

  struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
  };

  inline bool operator==(const GUID &a, const GUID &b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
      return false;
    }
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) {
        return false;
      }
    }
    return true;
  }

  inline constexpr GUID NV_ENC_CODEC_H264_GUID {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
  inline constexpr GUID NV_ENC_CODEC_HEVC_GUID {0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
  inline constexpr GUID NV_ENC_CODEC_AV1_GUID {0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};
  inline constexpr GUID NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID {0xbfd6f8e7, 0x233c, 0x4341, {0x8b, 0x3e, 0x48, 0x18, 0x52, 0x38, 0x03, 0xf4}};
  inline constexpr GUID NV_ENC_H264_PROFILE_HIGH_GUID {0xe7cbc309, 0x4f7a, 0x4b89, {0xaf, 0x2a, 0xd5, 0x37, 0xc9, 0x2b, 0xe3, 0x10}};
  inline constexpr GUID NV_ENC_AV1_PROFILE_MAIN_GUID {0x5f2a39f5, 0xf14e, 0x4f95, {0x9a, 0x9e, 0xb7, 0x6d, 0x56, 0x8f, 0xcf, 0x97}};
  inline constexpr GUID NV_ENC_PRESET_P1_GUID {0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};
  inline constexpr GUID NV_ENC_PRESET_P2_GUID {0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
  inline constexpr GUID NV_ENC_PRESET_P3_GUID {0x36850110, 0x3a07, 0x441f, {0x94, 0xd5, 0x36, 0x70, 0x63, 0x1f, 0x91, 0xf6}};
  inline constexpr GUID NV_ENC_PRESET_P4_GUID {0x90a7b826, 0xdf06, 0x4862, {0xb9, 0xd2, 0xcd, 0x6d, 0x73, 0xa0, 0x86, 0x81}};
  inline constexpr GUID NV_ENC_PRESET_P5_GUID {0x21c6e6b4, 0x297a, 0x4cba, {0x99, 0x8f, 0xb6, 0xcb, 0xde, 0x72, 0xad, 0xe3}};
  inline constexpr GUID NV_ENC_PRESET_P6_GUID {0x8e75c279, 0x6299, 0x4ab6, {0x83, 0x02, 0x0b, 0x21, 0x5a, 0x33, 0x5c, 0xf5}};
  inline constexpr GUID NV_ENC_PRESET_P7_GUID {0x84848c12, 0x6f71, 0x4c13, {0x93, 0x1b, 0x53, 0xe2, 0x83, 0xf5, 0x79, 0x74}};

  enum caps_e : std::int32_t {
    NV_ENC_CAPS_SUPPORT_CABAC = 7,
    NV_ENC_CAPS_WIDTH_MAX = 16,
    NV_ENC_CAPS_HEIGHT_MAX = 17,
    NV_ENC_CAPS_SUPPORT_INTRA_REFRESH = 25,
    NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE = 26,
    NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION = 28,
    NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ = 38,
    NV_ENC_CAPS_SUPPORT_10BIT_ENCODE = 39,
    NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION = 41,
    NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES = 47,
    NV_ENC_CAPS_NUM_ENCODER_ENGINES = 49,
    NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH = 50,
  };

  inline constexpr std::uint32_t NV_ENC_DEVICE_TYPE_CUDA = 1;
  inline constexpr std::uint32_t NV_ENC_BUFFER_FORMAT_NV12 = 0x1;
  inline constexpr std::uint32_t NV_ENC_BUFFER_FORMAT_YUV420_10BIT = 0x10000;
  inline constexpr std::uint32_t NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3;
  inline constexpr std::uint32_t NV_ENC_PARAMS_RC_CBR = 0x2;
  inline constexpr std::uint32_t NV_ENC_MULTI_PASS_DISABLED = 0;
  inline constexpr std::uint32_t NV_ENC_TWO_PASS_QUARTER_RESOLUTION = 1;
  inline constexpr std::uint32_t NV_ENC_TWO_PASS_FULL_RESOLUTION = 2;
  inline constexpr std::uint32_t NVENC_INFINITE_GOPLENGTH = 0xFFFFFFFF;
  inline constexpr std::uint32_t NV_ENC_H264_ENTROPY_CODING_MODE_CABAC = 1;
  inline constexpr std::uint32_t NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC = 2;
  inline constexpr std::uint32_t NV_ENC_LEVEL_AV1_AUTOSELECT = 24;
  inline constexpr std::uint32_t NV_ENC_SPLIT_AUTO_MODE = 0;
  inline constexpr std::uint32_t NV_ENC_SPLIT_AUTO_FORCED_MODE = 1;
  inline constexpr std::uint32_t NV_ENC_SPLIT_DISABLE_MODE = 15;
  inline constexpr std::uint32_t NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR = 1;
  inline constexpr std::uint32_t NV_ENC_INPUT_IMAGE = 0;
  inline constexpr std::uint32_t NV_ENC_PIC_FLAG_FORCEIDR = 0x2;
  inline constexpr std::uint32_t NV_ENC_PIC_STRUCT_FRAME = 1;
  inline constexpr std::uint32_t NV_ENC_PIC_TYPE_IDR = 3;

  // Structure version words: the API version in use OR-ed with these, except
  // where a fixed word is given (see nvenc_versions.h).
  struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
    std::uint32_t version;
    std::uint32_t deviceType;
    void *device;
    void *reserved;
    std::uint32_t apiVersion;
  };

  struct NV_ENC_CAPS_PARAM {
    std::uint32_t version;
    std::int32_t capsToQuery;
  };

  struct NV_ENC_CREATE_BITSTREAM_BUFFER {
    std::uint32_t version;
    std::uint32_t size;
    std::uint32_t memoryHeap;
    std::uint32_t reserved;
    void *bitstreamBuffer;
    void *bitstreamBufferPtr;
  };

  struct NV_ENC_CONFIG_VUI_PARAMETERS {
    std::uint32_t overscanInfoPresentFlag;
    std::uint32_t overscanInfo;
    std::uint32_t videoSignalTypePresentFlag;
    std::uint32_t videoFormat;
    std::uint32_t videoFullRangeFlag;
    std::uint32_t colourDescriptionPresentFlag;
    std::uint32_t colourPrimaries;
    std::uint32_t transferCharacteristics;
    std::uint32_t colourMatrix;
    std::uint32_t chromaSampleLocationFlag;
    std::uint32_t chromaSampleLocationTop;
    std::uint32_t chromaSampleLocationBot;
    std::uint32_t bitstreamRestrictionFlag;
  };

  struct NV_ENC_CONFIG_H264 {
    std::uint32_t enableIntraRefresh;
    std::uint32_t repeatSPSPPS;
    std::uint32_t enableFillerDataInsertion;
    std::uint32_t outputRecoveryPointSEI;
    std::uint32_t singleSliceIntraRefresh;
    std::uint32_t level;
    std::uint32_t idrPeriod;
    std::uint32_t intraRefreshPeriod;
    std::uint32_t intraRefreshCnt;
    std::uint32_t maxNumRefFrames;
    std::uint32_t sliceMode;
    std::uint32_t sliceModeData;
    NV_ENC_CONFIG_VUI_PARAMETERS h264VUIParameters;
    std::uint32_t entropyCodingMode;
    std::uint32_t chromaFormatIDC;
    std::uint32_t numRefL0;
    std::uint32_t inputBitDepth;
    std::uint32_t outputBitDepth;
  };

  struct NV_ENC_CONFIG_HEVC {
    std::uint32_t level;
    std::uint32_t tier;
    std::uint32_t enableIntraRefresh;
    std::uint32_t repeatSPSPPS;
    std::uint32_t enableFillerDataInsertion;
    std::uint32_t outputRecoveryPointSEI;
    std::uint32_t singleSliceIntraRefresh;
    std::uint32_t chromaFormatIDC;
    std::uint32_t pixelBitDepthMinus8;
    std::uint32_t idrPeriod;
    std::uint32_t intraRefreshPeriod;
    std::uint32_t intraRefreshCnt;
    std::uint32_t maxNumRefFramesInDPB;
    std::uint32_t sliceMode;
    std::uint32_t sliceModeData;
    NV_ENC_CONFIG_VUI_PARAMETERS hevcVUIParameters;
    std::uint32_t numRefL0;
    std::uint32_t outputMaxCll;
    std::uint32_t outputMasteringDisplay;
    std::uint32_t inputBitDepth;
    std::uint32_t outputBitDepth;
  };

  struct NV_ENC_CONFIG_AV1 {
    std::uint32_t level;
    std::uint32_t tier;
    std::uint32_t repeatSeqHdr;
    std::uint32_t enableBitstreamPadding;
    std::uint32_t chromaFormatIDC;
    std::uint32_t inputPixelBitDepthMinus8;
    std::uint32_t pixelBitDepthMinus8;
    std::uint32_t idrPeriod;
    std::uint32_t maxNumRefFramesInDPB;
    std::uint32_t numTileColumns;
    std::uint32_t numTileRows;
    std::uint32_t colorPrimaries;
    std::uint32_t transferCharacteristics;
    std::uint32_t matrixCoefficients;
    std::uint32_t colorRange;
    std::uint32_t chromaSamplePosition;
    std::uint32_t numFwdRefs;
    std::uint32_t outputMaxCll;
    std::uint32_t outputMasteringDisplay;
    std::uint32_t inputBitDepth;
    std::uint32_t outputBitDepth;
  };

  union NV_ENC_CODEC_CONFIG {
    NV_ENC_CONFIG_H264 h264Config;
    NV_ENC_CONFIG_HEVC hevcConfig;
    NV_ENC_CONFIG_AV1 av1Config;
  };

  struct NV_ENC_RC_PARAMS {
    std::uint32_t version;
    std::uint32_t rateControlMode;
    std::uint32_t averageBitRate;
    std::uint32_t maxBitRate;
    std::uint32_t vbvBufferSize;
    std::uint32_t vbvInitialDelay;
    std::uint32_t enableAQ;
    std::uint32_t enableLookahead;
    std::uint32_t enableTemporalAQ;
    std::uint32_t zeroReorderDelay;
    std::uint32_t lowDelayKeyFrameScale;
    std::uint32_t multiPass;
  };

  struct NV_ENC_CONFIG {
    std::uint32_t version;
    GUID profileGUID;
    std::uint32_t gopLength;
    std::int32_t frameIntervalP;
    NV_ENC_RC_PARAMS rcParams;
    NV_ENC_CODEC_CONFIG encodeCodecConfig;
  };

  struct NV_ENC_INITIALIZE_PARAMS {
    std::uint32_t version;
    GUID encodeGUID;
    GUID presetGUID;
    std::uint32_t encodeWidth;
    std::uint32_t encodeHeight;
    std::uint32_t darWidth;
    std::uint32_t darHeight;
    std::uint32_t frameRateNum;
    std::uint32_t frameRateDen;
    std::uint32_t enableEncodeAsync;
    std::uint32_t enablePTD;
    std::uint32_t enableWeightedPrediction;
    std::uint32_t splitEncodeMode;
    NV_ENC_CONFIG *encodeConfig;
    std::uint32_t tuningInfo;
  };

  struct NV_ENC_PRESET_CONFIG {
    std::uint32_t version;
    NV_ENC_CONFIG presetCfg;
  };

  struct NV_ENC_REGISTER_RESOURCE {
    std::uint32_t version;
    std::uint32_t resourceType;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t pitch;
    std::uint32_t subResourceIndex;
    void *resourceToRegister;
    void *registeredResource;
    std::uint32_t bufferFormat;
    std::uint32_t bufferUsage;
  };

  struct NV_ENC_MAP_INPUT_RESOURCE {
    std::uint32_t version;
    std::uint32_t subResourceIndex;
    void *inputResource;
    void *registeredResource;
    void *mappedResource;
    std::uint32_t mappedBufferFmt;
  };

  struct MASTERING_DISPLAY_INFO {
    struct chroma_t {
      std::uint16_t x;
      std::uint16_t y;
    };

    chroma_t g;
    chroma_t b;
    chroma_t r;
    chroma_t whitePoint;
    std::uint32_t maxLuma;
    std::uint32_t minLuma;
  };

  struct CONTENT_LIGHT_LEVEL {
    std::uint16_t maxContentLightLevel;
    std::uint16_t maxPicAverageLightLevel;
  };

  struct NV_ENC_PIC_PARAMS {
    std::uint32_t version;
    std::uint32_t inputWidth;
    std::uint32_t inputHeight;
    std::uint32_t inputPitch;
    std::uint32_t encodePicFlags;
    std::uint32_t frameIdx;
    std::uint64_t inputTimeStamp;
    std::uint64_t inputDuration;
    void *inputBuffer;
    void *outputBitstream;
    void *completionEvent;
    std::uint32_t bufferFmt;
    std::uint32_t pictureStruct;
    std::uint32_t pictureType;
    MASTERING_DISPLAY_INFO *pMasteringDisplay;
    CONTENT_LIGHT_LEVEL *pMaxCll;
  };

  struct NV_ENC_LOCK_BITSTREAM {
    std::uint32_t version;
    std::uint32_t doNotWait;
    void *outputBitstream;
    std::uint32_t *sliceOffsets;
    std::uint32_t frameIdx;
    std::uint32_t hwEncodeStatus;
    std::uint32_t numSlices;
    std::uint32_t bitstreamSizeInBytes;
    std::uint64_t outputTimeStamp;
    std::uint64_t outputDuration;
    void *bitstreamBufferPtr;
    std::uint32_t pictureType;
    std::uint32_t pictureStruct;
  };

  struct NV_ENC_RECONFIGURE_PARAMS {
    std::uint32_t version;
    NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
    std::uint32_t resetEncoder;
    std::uint32_t forceIDR;
  };

  using encoder_t = void *;

  // The function list filled by NvEncodeAPICreateInstance, in its slot order.
  struct NV_ENCODE_API_FUNCTION_LIST {
    std::uint32_t version;
    std::uint32_t reserved;
    NVENCSTATUS (*nvEncOpenEncodeSession)(void *, std::uint32_t, void **);
    NVENCSTATUS (*nvEncGetEncodeGUIDCount)(encoder_t, std::uint32_t *);
    NVENCSTATUS (*nvEncGetEncodeProfileGUIDCount)(encoder_t, GUID, std::uint32_t *);
    NVENCSTATUS (*nvEncGetEncodeProfileGUIDs)(encoder_t, GUID, GUID *, std::uint32_t, std::uint32_t *);
    NVENCSTATUS (*nvEncGetEncodeGUIDs)(encoder_t, GUID *, std::uint32_t, std::uint32_t *);
    NVENCSTATUS (*nvEncGetInputFormatCount)(encoder_t, GUID, std::uint32_t *);
    NVENCSTATUS (*nvEncGetInputFormats)(encoder_t, GUID, std::uint32_t *, std::uint32_t, std::uint32_t *);
    NVENCSTATUS (*nvEncGetEncodeCaps)(encoder_t, GUID, NV_ENC_CAPS_PARAM *, int *);
    NVENCSTATUS (*nvEncGetEncodePresetCount)(encoder_t, GUID, std::uint32_t *);
    NVENCSTATUS (*nvEncGetEncodePresetGUIDs)(encoder_t, GUID, GUID *, std::uint32_t, std::uint32_t *);
    NVENCSTATUS (*nvEncGetEncodePresetConfig)(encoder_t, GUID, GUID, NV_ENC_PRESET_CONFIG *);
    NVENCSTATUS (*nvEncInitializeEncoder)(encoder_t, NV_ENC_INITIALIZE_PARAMS *);
    NVENCSTATUS (*nvEncCreateInputBuffer)(encoder_t, void *);
    NVENCSTATUS (*nvEncDestroyInputBuffer)(encoder_t, void *);
    NVENCSTATUS (*nvEncCreateBitstreamBuffer)(encoder_t, NV_ENC_CREATE_BITSTREAM_BUFFER *);
    NVENCSTATUS (*nvEncDestroyBitstreamBuffer)(encoder_t, void *);
    NVENCSTATUS (*nvEncEncodePicture)(encoder_t, NV_ENC_PIC_PARAMS *);
    NVENCSTATUS (*nvEncLockBitstream)(encoder_t, NV_ENC_LOCK_BITSTREAM *);
    NVENCSTATUS (*nvEncUnlockBitstream)(encoder_t, void *);
    NVENCSTATUS (*nvEncLockInputBuffer)(encoder_t, void *);
    NVENCSTATUS (*nvEncUnlockInputBuffer)(encoder_t, void *);
    NVENCSTATUS (*nvEncGetEncodeStats)(encoder_t, void *);
    NVENCSTATUS (*nvEncGetSequenceParams)(encoder_t, void *);
    NVENCSTATUS (*nvEncRegisterAsyncEvent)(encoder_t, void *);
    NVENCSTATUS (*nvEncUnregisterAsyncEvent)(encoder_t, void *);
    NVENCSTATUS (*nvEncMapInputResource)(encoder_t, NV_ENC_MAP_INPUT_RESOURCE *);
    NVENCSTATUS (*nvEncUnmapInputResource)(encoder_t, void *);
    NVENCSTATUS (*nvEncDestroyEncoder)(encoder_t);
    NVENCSTATUS (*nvEncInvalidateRefFrames)(encoder_t, std::uint64_t);
    NVENCSTATUS (*nvEncOpenEncodeSessionEx)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS *, encoder_t *);
    NVENCSTATUS (*nvEncRegisterResource)(encoder_t, NV_ENC_REGISTER_RESOURCE *);
    NVENCSTATUS (*nvEncUnregisterResource)(encoder_t, void *);
    NVENCSTATUS (*nvEncReconfigureEncoder)(encoder_t, NV_ENC_RECONFIGURE_PARAMS *);
    void *reserved1;
    NVENCSTATUS (*nvEncCreateMVBuffer)(encoder_t, void *);
    NVENCSTATUS (*nvEncDestroyMVBuffer)(encoder_t, void *);
    NVENCSTATUS (*nvEncRunMotionEstimationOnly)(encoder_t, void *);
    const char *(*nvEncGetLastErrorString)(encoder_t);
    NVENCSTATUS (*nvEncSetIOCudaStreams)(encoder_t, void *, void *);
    NVENCSTATUS (*nvEncGetEncodePresetConfigEx)(encoder_t, GUID, GUID, std::uint32_t, NV_ENC_PRESET_CONFIG *);
    NVENCSTATUS (*nvEncGetSequenceParamEx)(encoder_t, void *, void *);
    void *reserved2[277];
  };

  using get_max_supported_version_fn = NVENCSTATUS (*)(std::uint32_t *version);
  using create_instance_fn = NVENCSTATUS (*)(NV_ENCODE_API_FUNCTION_LIST *list);

  // Version words per structure for a packed API version (major | minor << 24).
  enum class struct_e {
    function_list,
    open_session,
    caps_param,
    create_bitstream_buffer,
    initialize_params,
    preset_config,
    config,
    register_resource,
    map_input_resource,
    pic_params,
    lock_bitstream,
    reconfigure_params,
  };

  std::uint32_t struct_version(struct_e s, std::uint32_t api);

  // "major.minor" of a packed version.
  std::string version_text(std::uint32_t api);

  constexpr std::uint32_t pack_version(std::uint32_t major, std::uint32_t minor) {
    return major | (minor << 24);
  }

}  // namespace nvenc::api
