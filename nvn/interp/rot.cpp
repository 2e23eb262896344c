// Rotation blocks: split into rotation and stretch, turned along the shortest arc, and moved as a
// screw about the pivot the two poses share.
#include <algorithm>
#include <cmath>

#include <emmintrin.h>

#include "nvn/interp/internal.h"
#include "nvn/interp/rot.h"

namespace {

// Upper bound on the averaging steps in rot_split; a block that has not settled by then is refused
// rather than used half converged.
constexpr u32 POLAR_STEPS = 30;

// Each sum starts from zero and adds the three products in order, so the results stay what a loop
// accumulating into a zeroed matrix gives, signed zeros included.
inline Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 r;
    for (int i = 0; i < 3; i++) {
        const double* x = a.m[i];
        r.m[i][0] = ((0.0 + x[0] * b.m[0][0]) + x[1] * b.m[1][0]) + x[2] * b.m[2][0];
        r.m[i][1] = ((0.0 + x[0] * b.m[0][1]) + x[1] * b.m[1][1]) + x[2] * b.m[2][1];
        r.m[i][2] = ((0.0 + x[0] * b.m[0][2]) + x[1] * b.m[1][2]) + x[2] * b.m[2][2];
    }
    return r;
}

Mat3 transpose(const Mat3& a) {
    Mat3 r;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) r.m[i][j] = a.m[j][i];
    return r;
}

// Expansion along the first row. The result is negative for a mirrored block, which is how
// rot_split turns those away.
double det(const Mat3& a) {
    const auto& m = a.m;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The inverse transposed, from the cofactors.
Mat3 inverse_transpose(const Mat3& a, double d) {
    const auto& m = a.m;
    Mat3 c;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            // Cyclic indices carry the cofactor sign by themselves: i=0, j=1 gives m12*m20 -
            // m10*m22, already negated. The caller must make sure d is not zero.
            int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            c.m[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / d;
        }
    return c;
}

Vec3 apply(const Mat3& a, Vec3 v) {
    return {a.m[0][0] * v.x + a.m[0][1] * v.y + a.m[0][2] * v.z, a.m[1][0] * v.x + a.m[1][1] * v.y + a.m[1][2] * v.z,
            a.m[2][0] * v.x + a.m[2][1] * v.y + a.m[2][2] * v.z};
}
Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dotv(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double len(Vec3 a) { return std::sqrt(dotv(a, a)); }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// The block is three rows of four floats, with the translation in the last column, hence elements
// 3, 7 and 11.
void read_block(const float* f, Mat3* a, Vec3* t) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) a->m[i][j] = f[4 * i + j];
    *t = {f[3], f[7], f[11]};
}

// Exact comparison of the 3x3 part only; the translation may differ.
bool same_linear(const float* a, const float* b) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            if (a[4 * i + j] != b[4 * i + j]) return false;
    return true;
}

// Tests the cosine between each pair of columns, so the limit does not depend on scale. A zero
// column would divide by zero; rot_split's determinant test has ruled that out before the call.
bool orthogonal_columns(const Mat3& a, double lens[3]) {
    for (int j = 0; j < 3; j++) lens[j] = std::sqrt(a.m[0][j] * a.m[0][j] + a.m[1][j] * a.m[1][j] + a.m[2][j] * a.m[2][j]);
    for (int p = 0; p < 3; p++)
        for (int q = p + 1; q < 3; q++) {
            double d = 0;
            for (int i = 0; i < 3; i++) d += a.m[i][p] * a.m[i][q];
            if (std::fabs(d / (lens[p] * lens[q])) >= 1e-5) return false;
        }
    return true;
}

}  // namespace

// Factors a into rotation times stretch, the stretch acting first. Mirrored, nearly flat,
// non-finite or too strongly sheared blocks return false, and the outputs are then left unwritten.
bool rot_split(const Mat3& a, double tol, Mat3* rotation, Mat3* stretch) {
    double d = det(a), sq = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) sq += a.m[i][j] * a.m[i][j];
    // The volume of a uniform scale with the same overall size, which makes the flatness limit
    // relative. A uniform scale of 2 has sq = 12, so sc = 4^1.5 = 8 and the determinant must
    // exceed 0.008.
    double sc = std::pow(sq / 3, 1.5);
    if (!std::isfinite(d) || d <= 0.001 * sc) return false;
    double lens[3];
    // With perpendicular columns the answer is direct: their lengths are the stretch and the unit
    // columns the rotation. Column lengths 2, 3 and 1 give a diagonal stretch of 2, 3, 1. tol
    // plays no part here.
    if (orthogonal_columns(a, lens)) {
        *rotation = a;
        *stretch = Mat3{};
        for (int j = 0; j < 3; j++) {
            for (int i = 0; i < 3; i++) rotation->m[i][j] /= lens[j];
            stretch->m[j][j] = lens[j];
        }
        return true;
    }
    // Sheared blocks go through the polar iteration: averaging r with its inverse transpose drives
    // each stretch factor s to (s + 1/s) / 2 and leaves the rotation alone. A factor of 2 goes
    // 1.25, 1.025, 1.0003, and is then within 1e-7 of 1.
    Mat3 r = a;
    bool settled = false;
    for (u32 step = 0; step < POLAR_STEPS && !settled; step++) {
        double dr = det(r);
        // inverse_transpose divides by this determinant, so a vanishing one has to stop the
        // iteration.
        if (!std::isfinite(dr) || std::fabs(dr) < 1e-300) return false;
        Mat3 it = inverse_transpose(r, dr), next;
        double change = 0;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                next.m[i][j] = (r.m[i][j] + it.m[i][j]) / 2;
                change = std::max(change, std::fabs(next.m[i][j] - r.m[i][j]));
            }
        r = next;
        settled = change < 1e-7;
    }
    if (!settled) return false;
    // Since a = r * s and r is now a rotation, its transpose undoes it and leaves the stretch.
    Mat3 s = mul(transpose(r), a);
    double dmax = 0, off = 0;
    for (int i = 0; i < 3; i++) {
        // Written as a negation so that a NaN on the diagonal is refused too.
        if (!(s.m[i][i] > 0)) return false;
        dmax = std::max(dmax, s.m[i][i]);
        for (int j = 0; j < 3; j++)
            if (i != j) off = std::max(off, std::fabs(s.m[i][j]));
    }
    // Shear is limited relative to the largest diagonal entry: with tol 0.1 and a diagonal of 2,
    // off-diagonal entries up to 0.2 pass.
    if (tol * dmax < off) return false;
    *rotation = r;
    *stretch = s;
    return true;
}

// Expects a pure rotation without stretch. Each branch solves for the largest component first, so
// the divisor s, four times that component, stays well away from zero. A half turn about x has
// trace -1: the first branch would divide by zero, while the second gets s = 4 and x = 1. The
// clamps to 0 keep rounding from putting a negative value under the root.
void rot_to_quat(const Mat3& r, Quat* q) {
    const auto& m = r.m;
    double tr = m[0][0] + m[1][1] + m[2][2];
    if (tr >= m[0][0] && tr >= m[1][1] && tr >= m[2][2]) {
        double s = std::sqrt(std::max(tr + 1, 0.0)) * 2;
        *q = {0.25 * s, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
    } else if (m[0][0] >= m[1][1] && m[0][0] >= m[2][2]) {
        double s = std::sqrt(std::max(1 + m[0][0] - m[1][1] - m[2][2], 0.0)) * 2;
        *q = {(m[2][1] - m[1][2]) / s, 0.25 * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
    } else if (m[1][1] >= m[2][2]) {
        double s = std::sqrt(std::max(1 + m[1][1] - m[0][0] - m[2][2], 0.0)) * 2;
        *q = {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, 0.25 * s, (m[1][2] + m[2][1]) / s};
    } else {
        double s = std::sqrt(std::max(1 + m[2][2] - m[0][0] - m[1][1], 0.0)) * 2;
        *q = {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25 * s};
    }
}

namespace {

// Needs a unit quaternion. Every term is a product of two components, so q and -q give the same
// matrix.
inline Mat3 from_quat(const Quat& q) {
    double w = q.w, x = q.x, y = q.y, z = q.z;
    Mat3 r;
    r.m[0][0] = 1 - 2 * (y * y + z * z);
    r.m[0][1] = 2 * (x * y - w * z);
    r.m[0][2] = 2 * (x * z + w * y);
    r.m[1][0] = 2 * (x * y + w * z);
    r.m[1][1] = 1 - 2 * (x * x + z * z);
    r.m[1][2] = 2 * (y * z - w * x);
    r.m[2][0] = 2 * (x * z - w * y);
    r.m[2][1] = 2 * (y * z + w * x);
    r.m[2][2] = 1 - 2 * (x * x + y * y);
    return r;
}

}  // namespace

Mat3 rot_from_quat(const Quat& q) { return from_quat(q); }

// Prepares the move from x0 to x1; xe is the pose before x0 and may be null. False means there is
// no plan: the blocks are bitwise equal, an element is invalid, or one cannot be split. p may be
// partly written by then, so it must not be used. The blend fields are filled only for ROT_BLEND.
bool rot_plan(const float* x0, const float* x1, const float* xe, double tol, double switch_deg, RotPlan* p) {
    Mat3 a0, a1, r1;
    if (!memcmp(x0, x1, 48)) return false;
    for (int i = 0; i < 12; i++)
        if (!interp_valid(x0[i]) || !interp_valid(x1[i])) return false;
    read_block(x0, &a0, &p->t0);
    read_block(x1, &a1, &p->t1);
    if (!rot_split(a0, tol, &p->r0, &p->s0) || !rot_split(a1, tol, &r1, &p->s1)) return false;
    p->pivot = 0;
    // A rotation that went back to where it was two frames ago; a linear part that did not change at
    // all is a plain translation and blends.
    if (xe && same_linear(xe, x1) && !same_linear(x0, x1)) {
        // For example 0, 90, then 0 degrees: xe equals x1 while x0 differs. rot_apply then shows
        // x1 for every t instead of turning back through the angles between.
        p->kind = ROT_RETURN;
        return true;
    }
    rot_to_quat(p->r0, &p->q0);
    rot_to_quat(r1, &p->q1);
    Quat &q0 = p->q0, &q1 = p->q1;
    double d = q0.w * q1.w + q0.x * q1.x + q0.y * q1.y + q0.z * q1.z;
    // Negating q1 keeps its rotation but selects the shorter way round: a dot of -0.9 would mean a
    // turn of about 308 degrees, 0.9 means about 52.
    if (d < 0) {
        q1 = {-q1.w, -q1.x, -q1.y, -q1.z};
        d = -d;
    }
    p->dot = d;
    // The dot is the cosine of half the turn, so dividing by 360 both halves the angle and
    // converts it to radians. With switch_deg 90 the limit is 0.707; a turn of 100 degrees has
    // 0.643 and switches.
    if (d < std::cos(switch_deg * M_PI / 360)) {
        p->kind = ROT_SWITCH;
        return true;
    }
    p->kind = ROT_BLEND;
    // A zero inv_sin tells the apply functions to use the plain weights 1 - t and t.
    p->theta = p->inv_sin = 0;
    // What every in-between of the frame reads, worked out once.
    p->r0t = transpose(p->r0);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) p->ds.m[i][j] = p->s1.m[i][j] - p->s0.m[i][j];
    p->dt = sub(p->t1, p->t0);
    // Above this dot the turn is under about 3.6 degrees and the sine gets small, so linear
    // weights followed by normalising are used instead. theta is half the turn angle.
    if (d < 0.9995) {
        p->theta = std::acos(std::clamp(d, -1.0, 1.0));
        p->inv_sin = 1 / std::sin(p->theta);
    }
    // The relative rotation q1 q0*: its scalar part is the dot product.
    Vec3 v = {q0.w * q1.x - q1.w * q0.x - (q1.y * q0.z - q1.z * q0.y),
              q0.w * q1.y - q1.w * q0.y - (q1.z * q0.x - q1.x * q0.z),
              q0.w * q1.z - q1.w * q0.z - (q1.x * q0.y - q1.y * q0.x)};
    double vl = len(v), phi = 2 * std::atan2(vl, d);
    // Too small a turn has no reliable axis. The plan stays a valid blend, with pivot 0 and a
    // straight translation.
    if (!(phi > 0.001) || vl <= 0) return true;
    Mat3 rrel = mul(r1, transpose(p->r0));
    Vec3 n = scale(v, 1 / vl);
    // What remains of the move after turning t0 about the origin. Its part along the axis n
    // becomes the slide b; the part across it, u, fixes the pivot.
    Vec3 dd = sub(p->t1, apply(rrel, p->t0));
    double b = dotv(n, dd);
    Vec3 u = sub(dd, scale(n, b));
    // Solves k - rrel * k = u for the point the turn leaves in place. A quarter turn about z with
    // u = (2, 0, 0) gives k = (1, 1, 0).
    Vec3 k = scale(add(u, scale(cross(n, u), 1 / std::tan(phi / 2))), 0.5);
    // A small turn with a long move puts the pivot far away, where the arc is nearly straight and
    // precision suffers. Moving 10 from the origin while turning 0.002 radians puts it near 5000,
    // beyond the limit of 1100, so the translation stays straight. The negation also catches NaN.
    if (!(len(k) < 100 * (len(p->t0) + len(p->t1) + 1))) return true;
    p->pivot = 1;
    p->k = k;
    p->t0k = sub(p->t0, k);
    p->n = n;
    p->slide = b;
    return true;
}

// Plans that do not blend copy one of the poses bit for bit: ROT_SWITCH changes from x0 to x1 at t
// = 0.5, the other kind gives x1 throughout.
void rot_apply(const RotPlan& p, const float* x0, const float* x1, float t, float* out) {
    if (p.kind != ROT_BLEND) {
        memcpy(out, p.kind == ROT_SWITCH && t < 0.5f ? x0 : x1, 48);
        return;
    }
    const Quat &q0 = p.q0, &q1 = p.q1;
    double w0 = 1 - t, w1 = t;
    if (p.inv_sin > 0) {
        w0 = std::sin((1 - t) * p.theta) * p.inv_sin;
        w1 = std::sin(t * p.theta) * p.inv_sin;
    }
    Quat q = {w0 * q0.w + w1 * q1.w, w0 * q0.x + w1 * q1.x, w0 * q0.y + w1 * q1.y, w0 * q0.z + w1 * q1.z};
    double ql = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    // Linear weights shorten the quaternion, and from_quat would turn a length other than 1 into
    // unwanted scale.
    q = {q.w / ql, q.x / ql, q.y / ql, q.z / ql};
    Mat3 rt = from_quat(q), st;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) st.m[i][j] = p.s0.m[i][j] + p.ds.m[i][j] * t;
    Mat3 lin = mul(rt, st);
    Vec3 tr;
    if (p.pivot) {
        // rt * r0t is the turn made since the first pose. At t = 0 this yields k + t0k = t0; at t
        // = 1 the full turn plus the full slide lands on t1.
        Vec3 rel = apply(mul(rt, p.r0t), p.t0k);
        tr = add(add(p.k, rel), scale(p.n, t * p.slide));
    } else {
        tr = add(p.t0, scale(p.dt, t));
    }
    double tv[3] = {tr.x, tr.y, tr.z};
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) out[4 * i + j] = (float)lin.m[i][j];
        out[4 * i + 3] = (float)tv[i];
    }
}

namespace {

// Two lanes of doubles, one per block (the compiler's vector operators work lane by lane): the same
// operations in the same order as rot_apply, so each lane's result is the one rot_apply gives.
using D2 = __m128d;
// _mm_set_pd takes the high lane first, so the swap puts a in lane 0 and b in lane 1.
inline D2 lanes(double a, double b) { return _mm_set_pd(b, a); }

struct M2 {
    D2 m[3][3];
};

inline M2 mul2(const M2& a, const M2& b) {
    M2 r;
    // The added zero mirrors mul; without it the sign of a zero result could differ from
    // rot_apply.
    D2 zero = _mm_setzero_pd();
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            r.m[i][j] = ((zero + a.m[i][0] * b.m[0][j]) + a.m[i][1] * b.m[1][j]) + a.m[i][2] * b.m[2][j];
    return r;
}

inline M2 mat2(const Mat3& a, const Mat3& b) {
    M2 r;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) r.m[i][j] = lanes(a.m[i][j], b.m[i][j]);
    return r;
}

// Must stay in step with the weights in rot_apply, or the paired and single results drift apart.
void slerp_weights(const RotPlan& p, float t, double* w0, double* w1) {
    *w0 = 1 - t;
    *w1 = t;
    if (p.inv_sin > 0) {
        *w0 = std::sin((1 - t) * p.theta) * p.inv_sin;
        *w1 = std::sin(t * p.theta) * p.inv_sin;
    }
}

}  // namespace

// Both plans must be ROT_BLEND: kind is not checked here, and the poses needed for a copy are not
// passed in. Whether each plan has a pivot may differ.
void rot_apply_pair(const RotPlan& a, const RotPlan& b, float t, float* out_a, float* out_b) {
    double a0, a1, b0, b1;
    slerp_weights(a, t, &a0, &a1);
    slerp_weights(b, t, &b0, &b1);
    D2 w0 = lanes(a0, b0), w1 = lanes(a1, b1);
    D2 w = w0 * lanes(a.q0.w, b.q0.w) + w1 * lanes(a.q1.w, b.q1.w);
    D2 x = w0 * lanes(a.q0.x, b.q0.x) + w1 * lanes(a.q1.x, b.q1.x);
    D2 y = w0 * lanes(a.q0.y, b.q0.y) + w1 * lanes(a.q1.y, b.q1.y);
    D2 z = w0 * lanes(a.q0.z, b.q0.z) + w1 * lanes(a.q1.z, b.q1.z);
    D2 ql = _mm_sqrt_pd(w * w + x * x + y * y + z * z);
    w = _mm_div_pd(w, ql), x = _mm_div_pd(x, ql), y = _mm_div_pd(y, ql), z = _mm_div_pd(z, ql);
    D2 one = _mm_set1_pd(1), two = _mm_set1_pd(2), tt = _mm_set1_pd(t);
    M2 rt;
    rt.m[0][0] = one - two * (y * y + z * z);
    rt.m[0][1] = two * (x * y - w * z);
    rt.m[0][2] = two * (x * z + w * y);
    rt.m[1][0] = two * (x * y + w * z);
    rt.m[1][1] = one - two * (x * x + z * z);
    rt.m[1][2] = two * (y * z - w * x);
    rt.m[2][0] = two * (x * z - w * y);
    rt.m[2][1] = two * (y * z + w * x);
    rt.m[2][2] = one - two * (x * x + y * y);
    M2 st = mat2(a.s0, b.s0), ds = mat2(a.ds, b.ds);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) st.m[i][j] = st.m[i][j] + ds.m[i][j] * tt;
    M2 lin = mul2(rt, st), rel = mul2(rt, mat2(a.r0t, b.r0t));
    const double ka[3] = {a.k.x, a.k.y, a.k.z}, kb[3] = {b.k.x, b.k.y, b.k.z};
    const double na[3] = {a.n.x, a.n.y, a.n.z}, nb[3] = {b.n.x, b.n.y, b.n.z};
    const double va[3] = {a.t0k.x, a.t0k.y, a.t0k.z}, vb[3] = {b.t0k.x, b.t0k.y, b.t0k.z};
    const double ta[3] = {a.t0.x, a.t0.y, a.t0.z}, tb[3] = {b.t0.x, b.t0.y, b.t0.z};
    const double da[3] = {a.dt.x, a.dt.y, a.dt.z}, db[3] = {b.dt.x, b.dt.y, b.dt.z};
    D2 slide = lanes(t * a.slide, t * b.slide), v[3];
    for (int i = 0; i < 3; i++) v[i] = lanes(va[i], vb[i]);
    // All-ones or all-zero mask per lane. Both translations are computed for both blocks, and the
    // mask then picks one, which also discards whatever rot_plan left in k, n, t0k and slide when
    // there is no pivot.
    D2 pivot = _mm_castsi128_pd(_mm_set_epi64x(b.pivot ? -1 : 0, a.pivot ? -1 : 0));
    for (int i = 0; i < 3; i++) {
        D2 around = (lanes(ka[i], kb[i]) + ((rel.m[i][0] * v[0] + rel.m[i][1] * v[1]) + rel.m[i][2] * v[2])) +
                    lanes(na[i], nb[i]) * slide;
        D2 straight = lanes(ta[i], tb[i]) + lanes(da[i], db[i]) * tt;
        D2 tr = _mm_or_pd(_mm_and_pd(pivot, around), _mm_andnot_pd(pivot, straight));
        float fa[2], fb[2];
        // Handles columns 0 and 2; column 1 is stored below together with the translation. Each
        // conversion leaves two floats in the low half, the first for out_a and the second for
        // out_b.
        for (int j = 0; j < 3; j += 2) {
            __m128 row = _mm_cvtpd_ps(lin.m[i][j]);
            _mm_storel_pi(reinterpret_cast<__m64*>(fa), row);
            out_a[4 * i + j] = fa[0], out_b[4 * i + j] = fa[1];
        }
        __m128 mid = _mm_cvtpd_ps(lin.m[i][1]), tv = _mm_cvtpd_ps(tr);
        _mm_storel_pi(reinterpret_cast<__m64*>(fa), mid);
        _mm_storel_pi(reinterpret_cast<__m64*>(fb), tv);
        out_a[4 * i + 1] = fa[0], out_b[4 * i + 1] = fa[1];
        out_a[4 * i + 3] = fb[0], out_b[4 * i + 3] = fb[1];
    }
}
