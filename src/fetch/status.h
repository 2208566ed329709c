// The status of an update run for field tools, beside the progress file:
//
// - "/tmp/update_status.json": one JSON object, replaced whole at every step
//   (written under a fresh name in "/tmp" and renamed over the old one, so a
//   reader sees either the old or the new object, and a link planted under the
//   name is replaced, never followed): the state (fetching, checking,
//   installing, done, failed), the component and partition being written,
//   bytes done and total of the fetch and of the current write, the overall
//   percent, and on failure the code and a one-line reason.
// - "/var/runtime/log/update_result.json": the last result, kept across the
//   reboot (written, synced and renamed into place the same way): time,
//   installed and package versions, the state ("installing" when the run never
//   ended: a power cut, or a run killed), the result code and the reason.
//
// The rest of the program tells it little: the run's start and end, the
// package's arrival, the start of the installation and of each component's
// write. The state follows the published progress values, and the reason of a
// failure is the last line reported (UPDATE_REPORT) before the failure was
// published, passing over the lines that only repeat that a step failed.
// Outside an update run (applets, queries, unit tests) every call does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run/request.h"

enum STATUS_STATE_E : int {
    STATUS_FETCHING,
    STATUS_CHECKING,
    STATUS_INSTALLING,
    STATUS_DONE,
    STATUS_FAILED,
};

// An update run begins (after the instance lock and the RAM copy): fetching.
// The installed versions are read from the recorder.
void STATUS_Begin(const UpdateRequest& req);
// The package is being fetched into this file (it grows until it is complete).
void STATUS_Fetching(const char* file);
// The package is in place: checking. The version head gives the package's
// versions.
void STATUS_Checking(std::string_view versionHead);
// The installation begins: the last-result record says so until the run ends.
void STATUS_Installing();
// A component's write begins (name as the installation's messages give it,
// blanks written as "-"), or has ended.
void STATUS_Writing(const char* component, const char* device, uint64_t bytes);
void STATUS_Written();
// A progress value was published (after the download rate was folded in).
void STATUS_Progress(uint32_t value);
// The update failed with this code; the reason is taken from the reported
// lines when none is given.
void STATUS_Failed(int32_t code, const char* reason = nullptr);
// The run ends with its result: the state becomes done or failed if no step
// said so already.
void STATUS_End(int32_t result);
// Called about once a second while the run is watched: the fetch's bytes.
void STATUS_Tick();

// The current status object and the last-result object as written (for the
// unit tests), and one text as a JSON string.
std::string STATUS_Json();
std::string STATUS_ResultJson();
std::string STATUS_JsonString(std::string_view text);
// The reason the reported lines give now.
std::string STATUS_ReasonFromReports();
