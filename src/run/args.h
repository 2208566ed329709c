// The update command's command line: parsing it into the request, the help
// text, the server address check and the start log.
#pragma once

#include "run/request.h"

int UPDATE_ParseArgs(int argc, char** argv, UpdateRequest& req, UnknownArgs& unknown);
void UPDATE_Usage();
int UPDATE_CheckRemote(const UpdateRequest& req);
int UPDATE_CheckIpAddr(const char* addr);
void UPDATE_LogStart(int argc, char** argv, const UpdateRequest& req);
