#include "flash/writer.h"

void FLASH_UnlockChip() {}
