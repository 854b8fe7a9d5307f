# Compute shaders compiled to SPIR-V at build time and embedded in the program.

find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
# From spirv-tools, which glslang-tools depends on.
find_program(SPIRV_VAL spirv-val REQUIRED)

# quillmere_embed_spirv(<target> <variable> <shader source> [TARGET_ENV <env>] [DEPENDS <included files>])
# Compiles the GLSL compute shader to SPIR-V 1.0 (Vulkan 1.0 environment, or
# the one given: subgroup operations need vulkan1.1) into a header defining
# `const uint32_t <variable>[]`, added to the target's sources; the target
# includes it as "<shader file name>.spv.h". The module must pass spirv-val
# for that environment, or the build stops: glslang alone lets some invalid
# modules through, which drivers then reject or mis-run.
function(quillmere_embed_spirv target variable source)
  cmake_parse_arguments(ARG "" "TARGET_ENV" "DEPENDS" ${ARGN})
  if(NOT ARG_TARGET_ENV)
    set(ARG_TARGET_ENV vulkan1.0)
  endif()
  get_filename_component(name ${source} NAME)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/spirv/${target})
  set(out ${dir}/${name}.spv.h)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env ${ARG_TARGET_ENV} -o ${dir}/${name}.spv ${source}
    COMMAND ${SPIRV_VAL} --target-env ${ARG_TARGET_ENV} ${dir}/${name}.spv
    COMMAND ${GLSLANG_VALIDATOR} -V --target-env ${ARG_TARGET_ENV} --vn ${variable} -o ${out} ${source}
    DEPENDS ${source} ${ARG_DEPENDS}
    COMMENT "Compiling ${name} to SPIR-V"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
