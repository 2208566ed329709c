// The hand-over of a command line this tool does not fully know: the package
// is fetched, its checksum tested, and its own update tool started on it with
// the request's parameters and the unrecognised words.
#pragma once

#include "run/request.h"

// The launched tool's result (0 for success), or a failure code: -4 when the
// package checksum does not hold (the tool is then never run).
int UPDATE_HandOver(const UpdateRequest& req, const UnknownArgs& unknown);
