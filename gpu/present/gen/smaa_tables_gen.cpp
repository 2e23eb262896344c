// Writes the C++ source of SMAA's two lookup tables, computed from their published definitions:
// the area texture (160 x 560, two bytes a texel) gives the coverage of a pixel under the
// silhouette reconstructed from an edge pattern and the distances to the ends of the line; the
// search texture (64 x 16, one byte) tells the last step of a line search how far to go from one
// bilinear fetch of four edges. Run at build time, so the program carries the finished bytes and
// never spends start-up time on the brute-force diagonal areas.
//
// Usage: smaa_tables_gen <output .cpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int SIZE_ORTHO = 16;  // distances per pattern; 5 x 16 = 80 texels a side
constexpr int SIZE_DIAG = 20;   // 4 x 20 = 80
constexpr int AREA_W = 160, AREA_H = 560;
constexpr int SEARCH_W = 64, SEARCH_H = 16;
constexpr int SAMPLES_DIAG = 30;
constexpr double SMOOTH_MAX_DISTANCE = 32;

const double k_offsets_ortho[7] = {0.0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375};
const double k_offsets_diag[5][2] = {{0.0, 0.0}, {0.25, -0.25}, {-0.25, 0.25}, {0.125, -0.125}, {-0.125, 0.125}};

// Where each of the 16 crossing-edge patterns sits, in units of a pattern's square. The orthogonal
// coordinates are round(4 x the bilinear edge value): 0, 1, 3 or 4.
const int k_place_ortho[16][2] = {{0, 0}, {3, 0}, {0, 3}, {3, 3}, {1, 0}, {4, 0}, {1, 3}, {4, 3},
                                  {0, 1}, {3, 1}, {0, 4}, {3, 4}, {1, 1}, {4, 1}, {1, 4}, {4, 4}};
const int k_place_diag[16][2] = {{0, 0}, {1, 0}, {0, 2}, {1, 2}, {2, 0}, {3, 0}, {2, 2}, {3, 2},
                                 {0, 1}, {1, 1}, {0, 3}, {1, 3}, {2, 1}, {3, 1}, {2, 3}, {3, 3}};

struct V2 {
    double x, y;
};
V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
V2 operator*(V2 a, double k) { return {a.x * k, a.y * k}; }
V2 lerp(V2 a, V2 b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// Short U shapes are smoothed towards a rounder silhouette; long ones keep their straight areas.
void smooth(double d, V2* a1, V2* a2) {
    V2 b1{std::sqrt(a1->x * 2) * 0.5, std::sqrt(a1->y * 2) * 0.5};
    V2 b2{std::sqrt(a2->x * 2) * 0.5, std::sqrt(a2->y * 2) * 0.5};
    double p = std::fmin(std::fmax(d / SMOOTH_MAX_DISTANCE, 0.0), 1.0);
    *a1 = lerp(b1, *a1, p);
    *a2 = lerp(b2, *a2, p);
}

// The area under the line p1 -> p2 within the pixel column x .. x + 1: (area below the axis, area
// above it).
V2 area_line(V2 p1, V2 p2, int x) {
    V2 d{p2.x - p1.x, p2.y - p1.y};
    double x1 = x, x2 = x + 1.0;
    double y1 = p1.y + d.y * (x1 - p1.x) / d.x;
    double y2 = p1.y + d.y * (x2 - p1.x) / d.x;
    bool inside = (x1 >= p1.x && x1 < p2.x) || (x2 > p1.x && x2 <= p2.x);
    if (!inside) return {0, 0};
    bool trapezoid = std::signbit(y1) == std::signbit(y2) || std::fabs(y1) < 1e-4 || std::fabs(y2) < 1e-4;
    if (trapezoid) {
        double a = (y1 + y2) / 2;
        return a < 0 ? V2{std::fabs(a), 0} : V2{0, std::fabs(a)};
    }
    // The line crosses the axis inside the pixel: two triangles.
    double cx = -p1.y * d.x / d.y + p1.x;
    double whole;
    double frac = std::modf(cx, &whole);
    double a1 = cx > p1.x ? y1 * frac / 2 : 0;
    double a2 = cx < p2.x ? y2 * (1 - frac) / 2 : 0;
    double a = std::fabs(a1) > std::fabs(a2) ? a1 : -a2;
    return a < 0 ? V2{std::fabs(a1), std::fabs(a2)} : V2{std::fabs(a2), std::fabs(a1)};
}

// Patterns by their crossing edges: bit 0 down at the left end, bit 1 down at the right, bit 2 up
// at the left, bit 3 up at the right.
V2 area_ortho(int pattern, int left, int right, double offset) {
    double d = left + right + 1;
    double o1 = 0.5 + offset, o2 = 0.5 + offset - 1.0;
    V2 half{d / 2, 0};
    auto z_shape = [&](V2 from, V2 to) {
        // Pixels in the middle of a Z see the whole Z while those at its sides may see an L: blend
        // the offset Z with the partly offset L shapes so the two meet without a seam.
        if (std::fabs(offset) > 0) {
            V2 a1 = area_line(from, to, left);
            V2 a2 = area_line(from, half, left) + area_line(half, to, left);
            return (a1 + a2) * 0.5;
        }
        return area_line(from, to, left);
    };
    auto u_shape = [&](double o) {
        V2 a1 = area_line({0, o}, half, left);
        V2 a2 = area_line(half, {d, o}, left);
        smooth(d, &a1, &a2);
        return a1 + a2;
    };
    switch (pattern) {
    // L shapes are offset only on the side of the crossing edge, so they converge with pattern 0.
    case 1: return left <= right ? area_line({0, o2}, half, left) : V2{0, 0};
    case 2: return left >= right ? area_line(half, {d, o2}, left) : V2{0, 0};
    case 3: return u_shape(o2);
    case 4: return left <= right ? area_line({0, o1}, half, left) : V2{0, 0};
    case 6: return z_shape({0, o1}, {d, o2});
    case 7: return area_line({0, o1}, {d, o2}, left);
    case 8: return left >= right ? area_line(half, {d, o1}, left) : V2{0, 0};
    case 9: return z_shape({0, o2}, {d, o1});
    case 11: return area_line({0, o2}, {d, o1}, left);
    case 12: return u_shape(o1);
    case 13: return area_line({0, o2}, {d, o1}, left);
    case 14: return area_line({0, o1}, {d, o2}, left);
    default: return {0, 0};  // 0: no crossing edges; 5, 10, 15: crossings on both sides of an end
    }
}

// The share of the pixel whose corner is p that lies to the left of p1 -> p2, by sampling.
double area_sampled(V2 p1, V2 p2, V2 p) {
    int n = 0;
    for (int x = 0; x < SAMPLES_DIAG; x++)
        for (int y = 0; y < SAMPLES_DIAG; y++) {
            V2 s = p + V2{(double)x, (double)y} * (1.0 / (SAMPLES_DIAG - 1));
            bool in = true;
            if (p1.x != p2.x || p1.y != p2.y) {
                V2 m = (p1 + p2) * 0.5;
                double a = p2.y - p1.y, b = p1.x - p2.x;
                in = a * (s.x - m.x) + b * (s.y - m.y) > 0;
            }
            n += in;
        }
    return (double)n / (SAMPLES_DIAG * SAMPLES_DIAG);
}

V2 area_diag(int pattern, double left, double right, const double offset[2]) {
    auto area = [&](V2 p1, V2 p2) {
        if (k_place_diag[pattern][0] > 0) p1 = p1 + V2{offset[0], offset[1]};
        if (k_place_diag[pattern][1] > 0) p2 = p2 + V2{offset[0], offset[1]};
        double a1 = area_sampled(p1, p2, V2{1 + left, left});
        double a2 = area_sampled(p1, p2, V2{1 + left, 1 + left});
        return V2{1 - a1, a2};
    };
    // The ends of diagonal lines are not known from the crossing edges alone: where two endings
    // are possible, the area is the mean of both.
    auto both = [&](V2 a, V2 b, V2 c, V2 e) { return (area(a, b) + area(c, e)) * 0.5; };
    double dd = left + right + 1;
    V2 d{dd, dd};
    const V2 O{0, 0}, X{1, 0}, I{1, 1};
    switch (pattern) {
    case 0: return both(I, I + d, X, X + d);
    case 1: return both(X, O + d, X, X + d);
    case 2: return both(O, X + d, X, X + d);
    case 3: return area(X, X + d);
    case 4: return both(I, O + d, I, X + d);
    case 5: return both(I, O + d, X, X + d);
    case 6: return area(I, X + d);
    case 7: return both(I, X + d, X, X + d);
    case 8: return both(O, I + d, X, I + d);
    case 9: return area(X, I + d);
    case 10: return both(O, I + d, X, X + d);
    case 11: return both(X, I + d, X, X + d);
    case 12: return area(I, I + d);
    case 13: return both(I, I + d, X, I + d);
    case 14: return both(I, I + d, I, X + d);
    default: return both(I, I + d, X, X + d);  // 15
    }
}

void put(std::vector<uint8_t>& t, int x, int y, V2 a) {
    size_t i = ((size_t)y * AREA_W + (size_t)x) * 2;
    t[i] = (uint8_t)(a.x * 255);
    t[i + 1] = (uint8_t)(a.y * 255);
}

std::vector<uint8_t> make_area() {
    std::vector<uint8_t> t((size_t)AREA_W * AREA_H * 2, 0);
    for (int s = 0; s < 7; s++)
        for (int p = 0; p < 16; p++)
            for (int y = 0; y < SIZE_ORTHO; y++)
                for (int x = 0; x < SIZE_ORTHO; x++)
                    put(t, x + SIZE_ORTHO * k_place_ortho[p][0], 5 * SIZE_ORTHO * s + y + SIZE_ORTHO * k_place_ortho[p][1],
                        area_ortho(p, x * x, y * y, k_offsets_ortho[s]));
    for (int s = 0; s < 5; s++)
        for (int p = 0; p < 16; p++)
            for (int y = 0; y < SIZE_DIAG; y++)
                for (int x = 0; x < SIZE_DIAG; x++)
                    put(t, 5 * SIZE_ORTHO + x + SIZE_DIAG * k_place_diag[p][0],
                        4 * SIZE_DIAG * s + y + SIZE_DIAG * k_place_diag[p][1], area_diag(p, x, y, k_offsets_diag[s]));
    return t;
}

// ---- Search texture ------------------------------------------------------------------------------

struct Edges {
    int e[4];
};

// The value of a bilinear fetch at (-0.25, -0.125) of a pixel from the four edges around it:
// e[0] e[1] above, e[2] e[3] on the pixel's row (e[3] the pixel itself).
double bilinear(const Edges& e) {
    auto mix = [](double a, double b, double t) { return a + (b - a) * t; };
    double up = mix(e.e[0], e.e[1], 1 - 0.25), down = mix(e.e[2], e.e[3], 1 - 0.25);
    return mix(up, down, 1 - 0.125);
}

// The edges behind a fetched value; false for values no combination gives.
bool edges_of(double v, Edges* out) {
    for (int i = 0; i < 16; i++) {
        Edges e{{i >> 3 & 1, i >> 2 & 1, i >> 1 & 1, i & 1}};
        if (bilinear(e) == v) {
            *out = e;
            return true;
        }
    }
    return false;
}

// Pixels to add in the last step of a search to the left: go on over an edge, two pixels when the
// previous one had an edge too and no crossing edge stops the line.
int delta_left(const Edges& left, const Edges& top) {
    if (top.e[3] != 1) return 0;
    return top.e[2] == 1 && left.e[1] != 1 && left.e[3] != 1 ? 2 : 1;
}
int delta_right(const Edges& left, const Edges& top) {
    if (!(top.e[3] == 1 && left.e[1] != 1 && left.e[3] != 1)) return 0;
    return top.e[2] == 1 && left.e[0] != 1 && left.e[2] != 1 ? 2 : 1;
}

// The published table is 66 x 33 with the left searches in columns 0-32 and the right ones from
// column 33; it is kept cropped to its rows 17-32, stored bottom row first.
std::vector<uint8_t> make_search() {
    std::vector<uint8_t> t(SEARCH_W * SEARCH_H, 0);
    for (int x = 0; x <= 32; x++)
        for (int y = 0; y < SEARCH_H; y++) {
            Edges ex, ey;
            if (!edges_of(0.03125 * x, &ex) || !edges_of(0.03125 * (32 - y), &ey)) continue;
            t[(size_t)y * SEARCH_W + x] = (uint8_t)(127 * delta_left(ex, ey));
            if (x + 33 < SEARCH_W) t[(size_t)y * SEARCH_W + x + 33] = (uint8_t)(127 * delta_right(ex, ey));
        }
    return t;
}

void write_array(FILE* f, const char* name, const std::vector<uint8_t>& t) {
    fprintf(f, "extern const unsigned char %s[%zu] = {", name, t.size());
    for (size_t i = 0; i < t.size(); i++) fprintf(f, "%s%u,", i % 32 ? "" : "\n", t[i]);
    fprintf(f, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: smaa_tables_gen <output .cpp>\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "w");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    fprintf(f, "// Generated by smaa_tables_gen at build time.\n");
    write_array(f, "smaa_area_tex", make_area());
    write_array(f, "smaa_search_tex", make_search());
    return fclose(f) == 0 ? 0 : 1;
}
