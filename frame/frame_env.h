// Numeric YQVUZURA_ switches of the frame code (on/off switches go through rt_env_flag).
#pragma once

// The variable's number, or unset when it is absent or empty.
double frame_env_num(const char* name, double unset);
