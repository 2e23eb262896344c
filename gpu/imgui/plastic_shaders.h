// The plastic pieces' GLSL texts (plastic_vk.cpp assembles them).
#pragma once

extern const char* const k_plastic_header;
extern const char* const k_plastic_library;
extern const char* const k_plastic_push;
extern const char* const k_plastic_vert_main;
extern const char* const k_plastic_frag_main;
extern const char* const k_plastic_bg_frag;
