/* A stand-in for the NVIDIA management library with fixed readings: one
   GPU, 37% busy, encoder 12%, 61 degrees, 2 of 8 GiB of memory in use. */
#include <string.h>

typedef struct {
  unsigned int gpu;
  unsigned int memory;
} utilization_t;

typedef struct {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
} memory_t;

static int initialised;
static int device_token;

int nvmlInit_v2(void) {
  initialised = 1;
  return 0;
}

int nvmlShutdown(void) {
  initialised = 0;
  return 0;
}

int nvmlDeviceGetCount_v2(unsigned int *count) {
  *count = 1;
  return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void **device) {
  if (!initialised || index != 0) {
    return 2;
  }
  *device = &device_token;
  return 0;
}

int nvmlDeviceGetUtilizationRates(void *device, utilization_t *u) {
  (void) device;
  u->gpu = 37;
  u->memory = 5;
  return 0;
}

int nvmlDeviceGetEncoderUtilization(void *device, unsigned int *utilization, unsigned int *period_us) {
  (void) device;
  *utilization = 12;
  *period_us = 100000;
  return 0;
}

int nvmlDeviceGetTemperature(void *device, int sensor, unsigned int *temperature) {
  (void) device;
  if (sensor != 0) {
    return 2;
  }
  *temperature = 61;
  return 0;
}

int nvmlDeviceGetMemoryInfo(void *device, memory_t *m) {
  (void) device;
  m->total = 8ull << 30;
  m->used = 2ull << 30;
  m->free = m->total - m->used;
  return 0;
}

int nvmlDeviceGetName(void *device, char *name, unsigned int length) {
  (void) device;
  strncpy(name, "Stand-in GPU 3000", length);
  return 0;
}
