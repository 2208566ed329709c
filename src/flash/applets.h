// The two flash applets built into the executable, selected by its first
// argument. Each takes its own command line (its name as argument 0) and
// returns the exit status.
#pragma once

// flashcp -g file_offset -l file_length -o flash_offset FILE DEVICE
int FLASH_FlashcpMain(int argc, char** argv);
// flash_eraseall DEVICE
int FLASH_EraseAllMain(int argc, char** argv);
