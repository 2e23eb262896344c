// The video recorder's side of a present: four rotating readback buffers, so the copy of one frame
// never waits for the recorder to read the previous one unless all four are in flight.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

struct PresentPush;

// Copies the open window image into a free readback slot (waiting for the oldest when all four are
// busy). Skips the frame when a buffer cannot be made.
void present_capture();
// Hands finished readbacks to the recorder in slot order.
void rec_collect();
// Where the last real frame was placed in the window, for in-between images.
void present_remember_place(float x, float y, float w, float h, const PresentPush* push);
bool present_place(float out_rect[4], PresentPush* out_push);
// The slot a capture uses: the first not busy, else the busy one with the lowest sequence (lower
// index on a tie), with must_wait set.
int present_capture_slot(const u8 busy[4], const u64 seq[4], bool* must_wait);
