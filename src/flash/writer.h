// Writing component images into flash.
#pragma once

// Removes the write protection of a NOR board's whole chip after an update.
void FLASH_UnlockChip();
