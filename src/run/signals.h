// The update command's signals.
//
// For the whole update path SIGPIPE and SIGHUP are ignored: a console that
// went away (a reader that quit, a dropped session) makes console writes fail
// quietly while the log goes on. SIGINT, SIGTERM and SIGQUIT end the run at
// once (the running children killed, the console restored), except while the
// signals are held: from the moment the recorder's applications are stopped
// until the installation has ended. A signal that arrives during the hold is
// kept and honoured when the hold ends, so no component is left half-written.
//
// Handlers, not SIG_IGN and not a blocked mask, carry this: the kernel resets
// handled signals to their defaults at every exec, so every child (system,
// popen, the flash tools) starts as usual. The handlers serve the whole
// process, whichever thread the kernel picks; for a signal sent to the process
// that is the main thread, which only watches, so the thread doing the work is
// not interrupted.
#pragma once

// Installs the handlers (idempotent).
void UPDATE_InitSignals();

// Begins and ends a hold; holds nest, the outermost end honours a signal
// that arrived meanwhile (the process then ends by it).
void UPDATE_HoldSignals();
void UPDATE_ReleaseSignals();

// A hold for a scope.
struct SignalHold {
    SignalHold() { UPDATE_HoldSignals(); }
    ~SignalHold() { UPDATE_ReleaseSignals(); }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
};
