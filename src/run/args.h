// The update command's command line: parsing it into the request, the help
// text, the server address check and the start log.
#pragma once

#include "run/request.h"

// Result of UPDATE_ParseArgs when a value is longer than its field: the
// request is refused (reported), nothing runs.
constexpr int kParseRefused = -2;

// 0; -1 for an argument it does not know or a wrong argument count (a
// hand-over); kParseRefused for a value too long for its field.
int UPDATE_ParseArgs(int argc, char** argv, UpdateRequest& req, UnknownArgs& unknown);
void UPDATE_Usage();
int UPDATE_CheckRemote(const UpdateRequest& req);
int UPDATE_CheckIpAddr(const char* addr);
void UPDATE_LogStart(int argc, char** argv, const UpdateRequest& req);
