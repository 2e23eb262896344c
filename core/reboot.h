// Reboot requests: the game booted again or a return to the start screen, asked for by the window,
// the present path, the menu or a test script, carried out by the boot loop between two boots.
#pragma once
#include "plat/types.h"

// 1 boots the game again, 2 returns to the start screen. Any thread.
void rt_request_reboot(int code);
// The pending request, 0 when none.
int rt_reboot_requested();
// The pending request, cleared in the same step (the teardown's last act).
int rt_reboot_take();
// Scripted reboots from YQVUZURA_REBOOT_AT, called after every present with the presents so far.
void reboot_test_frame(u64 frame);
// Forgets what reboot_test_frame read, so a test can change YQVUZURA_REBOOT_AT. Tests only.
void reboot_test_frame_rearm();
