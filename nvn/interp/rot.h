// Rotation blocks of uniform data: a 3x4 block (three rows of four floats) whose first three columns
// are a rotation times a stretch and whose fourth column is a translation. Pure functions.
#pragma once
#include "plat/types.h"

struct Mat3 {
    double m[3][3];
};
struct Quat {
    double w, x, y, z;
};
struct Vec3 {
    double x, y, z;
};

// Splits the linear part A into rotation R and stretch S (A = R S); false for a reflection, a
// collapsed block, a polar decomposition that does not settle or a stretch with more shear than
// tol allows.
bool rot_split(const Mat3& a, double tol, Mat3* rotation, Mat3* stretch);
void rot_to_quat(const Mat3& r, Quat* q);
Mat3 rot_from_quat(const Quat& q);

// Everything one block's blend needs, computed once per game frame.
struct RotPlan {
    u32 entry, row;
    u8 kind;  // ROT_RETURN, ROT_SWITCH, ROT_BLEND
    u8 pivot;
    Quat q0, q1;
    double dot;
    double theta, inv_sin;  // the slerp's angle and 1 / sin of it (0 when it lerps)
    Mat3 r0, s0, s1;
    Vec3 t0, t1;
    Vec3 k, n;  // pivot point and screw axis
    double slide;
    Mat3 r0t, ds;  // R0 transposed, S1 - S0
    Vec3 dt, t0k;  // T1 - T0, T0 - k
};
enum : u8 { ROT_RETURN = 1, ROT_SWITCH = 2, ROT_BLEND = 3 };

// Plans the block from the previous (x0), current (x1) and, when non-null, earlier (xe) 12 floats.
// switch_deg: a turn larger than this switches instead of blending. False when the block is not a
// rotation block.
bool rot_plan(const float* x0, const float* x1, const float* xe, double tol, double switch_deg, RotPlan* out);
// Writes the block for fraction t into out (12 floats).
void rot_apply(const RotPlan& p, const float* x0, const float* x1, float t, float* out);
// rot_apply of two ROT_BLEND plans at once, with the same results.
void rot_apply_pair(const RotPlan& a, const RotPlan& b, float t, float* out_a, float* out_b);
