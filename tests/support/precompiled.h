// Precompiled into the larger test programs of the -O0 sanitizer trees
// (QUILLMERE_PCH, cmake/quillmere.cmake): GoogleTest, GoogleMock,
// nlohmann/json and the standard headers the tests share, a third of a test
// file's compile time there. Force-included: only headers whose inclusion
// changes nothing else.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
