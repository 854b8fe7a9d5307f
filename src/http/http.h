// The HTTP(S) server layer shared by the GameStream servers and the web
// console.
//
//   server.h       routes, requests, replies, TLS client checks, limits, stop
//   credentials.h  the web console's credentials file (read by both servers)
//   web_ui_url.h   the web console's address (shown by both servers)
#pragma once

#include "http/server.h"
