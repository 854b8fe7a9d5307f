// The HTTP(S) server layer shared by the GameStream servers and the web
// console.
//
//   server.h  routes, requests, replies, TLS client checks, limits, stop
#pragma once

#include "http/server.h"
