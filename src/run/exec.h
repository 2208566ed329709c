// Running the recorder's tools: through the shell, or as a word list without
// one; the yes/no question on a raw terminal.
#pragma once

#include <cstddef>
#include <string_view>

#include "build_config.h"
#include "run/text.h"

// Limits of FUNC_ExecCmd: the line is shorter than 512 characters and splits
// into at most 30 words of at most 63 characters.
constexpr int kExecMaxLine = 511;
constexpr int kExecMaxWords = 30;
constexpr int kExecMaxWordLen = 63;

// Deadlines, in seconds: a child still running at its deadline (stopped or
// not) has its process group killed, is reported, and counts as failed (-1).
// Every tool a run starts has one; kNoDeadline only for a child whose own
// tools have theirs (the package's update tool a hand-over starts).
constexpr unsigned kNoDeadline = 0;
constexpr unsigned kToolDeadline = kBuildToolDeadline;

// How FUNC_System runs a command.
constexpr int kRunCancellable = 1; // a fetch client: killed when the run is cancelled
constexpr int kRunOnConsole = 2;   // stays in our process group (it may use the terminal)

// Runs a shell command line and waits. 0 when the shell's status is 0; -1 when
// no shell ran or it ended by a signal (or stopped); otherwise its exit status.
//
// Every child (here and in FUNC_ExecArgv) starts with default signal
// dispositions and an empty signal mask, and, unless kRunOnConsole is given,
// in a process group of its own: a Ctrl-C or a hang-up on the terminal reaches
// the update command, which decides, and never cuts a flash tool short. Such
// a child, outside the terminal's foreground group, reads an empty input
// instead of the terminal (where it would be stopped); a command that must
// use the terminal (a tool that asks a question) is run with kRunOnConsole.
int FUNC_System(const char* cmd, int flags = 0, unsigned deadline = kToolDeadline);
// Runs a shell command line as FUNC_System does (its own process group, the
// deadline) with its standard output read through a pipe, in place of popen
// and fgets: line gets the output's first line, its line end included, or its
// first capacity characters (and a terminator: line holds capacity + 1); the
// rest is read and dropped. 1 when a line came, 0 when the output was empty,
// -1 when no shell ran or it was killed (at its deadline) or ended by a
// signal.
int FUNC_ReadCommandLine(const char* cmd, char* line, std::size_t capacity,
                         unsigned deadline = kToolDeadline);
template <std::size_t N>
int FUNC_ReadCommandLine(const char* cmd, Text<N>& line, unsigned deadline = kToolDeadline) {
    return line.fill(Text<N>::kCapacity, [&](char* dst, std::size_t room) {
        return FUNC_ReadCommandLine(cmd, dst, room, deadline);
    });
}
// FUNC_System with every file the command writes bounded to maxFileBytes
// (rounded down to whole 512-byte blocks): a program that would write past it
// is ended by SIGXFSZ, and the file holds exactly the bound.
int FUNC_SystemBounded(const char* cmd, long long maxFileBytes, int flags = 0,
                       unsigned deadline = kToolDeadline);
// Splits a line at blanks and tabs and runs it without a shell; word 0 is the
// program's full path. Returns FUNC_ExecArgv's result, -1 when the line breaks
// the limits, or the system error number when the word block cannot be had.
int FUNC_ExecCmd(const char* cmd, unsigned deadline = kToolDeadline);
// Runs a null-terminated word vector and waits. The exit status (0-255);
// 1 when the program cannot be executed; -1 on any other failure (a child
// killed at its deadline among them).
int FUNC_ExecArgv(char* const argv[], unsigned deadline = kToolDeadline);

// Stops the recorder's applications ("killall daemon core"), once per run.
extern int DaemonsKilled;
int FUNC_KillDaemons();

// Ends the run's work: no step may begin once this was called, the running
// cancellable children (fetch clients) are killed, a question on the console
// is ended (as a "no") and the console is restored.
void UPDATE_Cancel();
bool UPDATE_IsCancelled();
// Called before every step that writes: 0 to go on; -1, with a report, once
// the run was cancelled.
int UPDATE_CheckCancel(const char* step);

// Safe in a signal handler: kills the process group of every running child
// with the signal.
void FUNC_KillChildren(int sig);
// Safe in a signal handler: puts the console back as it was before the
// question, if a question changed it.
void FUNC_RestoreConsole();

// Asks for confirmation on the terminal: 0 for "y"/"yes", -1 otherwise. The
// terminal is put back on every way out, also when the run ends meanwhile.
int FUNC_Confirm();
// The raw-terminal line editor behind FUNC_Confirm: reads up to a carriage
// return into buf (512 bytes). Reads from fd and echoes to standard output.
// A cancelled run ends the line at once.
int FUNC_ReadLine(char* buf, int fd = 0);

// Whether a value is one shell word as it stands: not empty, and only
// letters, digits and "_./:=@%+,-", none of which the shell treats specially
// inside an argument.
bool FUNC_IsPlainWord(std::string_view value);
// One shell word that the shell hands to a program unchanged, whatever the
// value holds: a plain word (above) as it is, so that ordinary paths and words
// read as they are; any other value in single quotes, each quote written as
// '\''.
using ShellWord = Text<2048>;
ShellWord FUNC_Quote(std::string_view value);
