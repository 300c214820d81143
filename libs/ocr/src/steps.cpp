/*
 * Turns a colour picture into text boxes and text. detection_input scales the picture to sides
 * that are multiples of 32 and normalises it into a planar tensor. boxes_from_map turns a
 * probability map of that input into boxes: it floods connected regions, fits minimum-area rotated
 * rectangles, scores and grows them, maps them back to picture pixels and sorts them in reading
 * order. crop_box warps each box into an upright picture, recognition_groups collects indices of
 * equal width, and recognition_batch packs a set of crops into one tensor. ctc_decode reads
 * per-step class scores greedily into text through a Dictionary whose label index 0 is the blank.
 */
#include "nimbrel/ocr/steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nimbrel/base/text.hpp"

namespace nimbrel::ocr {
namespace {

double dist(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
// Twice the signed area of triangle o, a, b: positive when b lies left of o→a in x-right, y-up
// terms, and zero when the three points are collinear.
double cross(Point o, Point a, Point b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Bilinear sample with the border replicated.
void sample(const RgbImage& img, double sx, double sy, std::uint8_t* out) {
    // Needs a non-empty image. Clamping pins samples outside the picture to its edge pixels, which
    // is the border replication. For sx = 2.25 the weights are 0.75 for column 2 and 0.25 for
    // column 3; at the last column x1 falls back to x0.
    sx = std::clamp(sx, 0.0, static_cast<double>(img.width - 1));
    sy = std::clamp(sy, 0.0, static_cast<double>(img.height - 1));
    int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
    int x1 = std::min(x0 + 1, img.width - 1), y1 = std::min(y0 + 1, img.height - 1);
    double fx = sx - x0, fy = sy - y0;
    const std::uint8_t *a = img.at(x0, y0), *b = img.at(x1, y0), *c = img.at(x0, y1), *d = img.at(x1, y1);
    for (int k = 0; k < 3; ++k) {
        double top = a[k] + (b[k] - a[k]) * fx, bottom = c[k] + (d[k] - c[k]) * fx;
        out[k] = static_cast<std::uint8_t>(std::lround(top + (bottom - top) * fy));
    }
}

// Typesetting puts no space before closing punctuation or after opening
// marks, and none around the at sign of an address; a wide glyph's side
// bearing must not split such a token.
bool joins_words(std::string_view before, std::string_view next) {
    constexpr std::string_view kNoSpaceBefore = ".,:;!?)]}@%";
    constexpr std::string_view kNoSpaceAfter = "([{@$#";
    // Returns false, so no space is inserted, when the coming label is a single closing or
    // trailing mark such as ")" or "%", or when the text so far ends in an opening mark such as
    // "(" or "$". An empty text is checked only against the first rule.
    if (next.size() == 1 && kNoSpaceBefore.find(next[0]) != std::string_view::npos) return false;
    if (!before.empty() && kNoSpaceAfter.find(before.back()) != std::string_view::npos) return false;
    return true;
}

// A quarter turn: source pixel (x, y) lands at (y, W-1-x) in an image with width and height
// swapped, so the top-right source corner becomes the top-left one.
RgbImage rotate_counter_clockwise(const RgbImage& img) {
    RgbImage out = RgbImage::blank(img.height, img.width);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) std::copy_n(img.at(x, y), 3, out.at(y, img.width - 1 - x));
    return out;
}

}  // namespace

// The output is always exactly width x height; an empty source gives that blank image without
// sampling.
RgbImage resize_bilinear(const RgbImage& image, int width, int height) {
    RgbImage out = RgbImage::blank(width, height);
    if (image.width <= 0 || image.height <= 0) return out;
    // Pixel centres are aligned: output x maps to (x + 0.5) * kx - 0.5. Halving 4 columns to 2
    // gives kx = 2 and samples at 0.5 and 2.5, each midway between two source columns.
    const double kx = static_cast<double>(image.width) / width, ky = static_cast<double>(image.height) / height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) sample(image, (x + 0.5) * kx - 0.5, (y + 0.5) * ky - 0.5, out.at(x, y));
    return out;
}

DetectionInput detection_input(const RgbImage& image, int limit_side, int max_side) {
    // Keeps the area at least 1 so by_area stays finite for an empty picture.
    const double area = std::max(1.0, static_cast<double>(image.width) * image.height);
    const int longer = std::max(image.width, image.height);
    const double by_side = static_cast<double>(limit_side) / longer;
    const double by_area = limit_side / std::sqrt(2 * area);  // half the limit's square
    // The ratio never exceeds 1 or max_side / longer. Below those caps it takes the larger of the
    // side-based and area-based scales, so a 4000 x 100 strip keeps ratio 1 where the side rule
    // alone would give 0.24.
    const double ratio = std::min({1.0, static_cast<double>(max_side) / longer, std::max(by_side, by_area)});
    // Rounds each side to the nearest multiple of 32, with a minimum of 32.
    auto side = [&](int v) { return std::max(static_cast<int>(std::lround(v * ratio / 32.0)) * 32, 32); };
    DetectionInput in;
    in.width = side(image.width);
    in.height = side(image.height);
    RgbImage scaled = resize_bilinear(image, in.width, in.height);
    const std::size_t plane = static_cast<std::size_t>(in.width) * in.height;
    // Planar NCHW layout: plane c holds channel c for every pixel in row-major order.
    in.tensor.shape = {1, 3, in.height, in.width};
    in.tensor.data.resize(plane * 3);
    static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f}, kStd[3] = {0.229f, 0.224f, 0.225f};
    // Tensor channel c reads pixel byte 2 - c, so the byte planes are stored in reverse order.
    // Each is scaled to 0..1 and normalised by that channel's mean and standard deviation.
    for (std::size_t i = 0; i < plane; ++i) {
        const std::uint8_t* p = scaled.pixels.data() + i * 3;
        for (int c = 0; c < 3; ++c)
            in.tensor.data[c * plane + i] = (static_cast<float>(p[2 - c]) / 255.0f - kMean[c]) / kStd[c];
    }
    return in;
}

// Pixels strictly above threshold are on. Regions are 8-connected and found in row-major order of
// their first pixel, and scanning stops after max_regions. Each region yields only its boundary
// pixels, those with an off or outside 4-neighbour, as an unordered point set.
std::vector<std::vector<Point>> find_contours(const ProbabilityMap& map, float threshold, std::size_t max_regions) {
    const int w = map.width, h = map.height;
    std::vector<std::uint8_t> on(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < on.size(); ++i) on[i] = map.data[i] > threshold;
    std::vector<std::uint8_t> seen(on.size());
    std::vector<std::vector<Point>> regions;
    std::vector<int> stack;
    auto is_on = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < w && y < h && on[static_cast<std::size_t>(y) * w + x];
    };
    for (int start = 0; start < w * h && regions.size() < max_regions; ++start) {
        // seen is set when a pixel is pushed, so no pixel enters the stack twice.
        if (!on[start] || seen[start]) continue;
        std::vector<Point> boundary;
        seen[start] = 1;
        stack.assign(1, start);
        while (!stack.empty()) {
            int i = stack.back();
            stack.pop_back();
            int x = i % w, y = i / w;
            if (!is_on(x - 1, y) || !is_on(x + 1, y) || !is_on(x, y - 1) || !is_on(x, y + 1))
                boundary.push_back({static_cast<double>(x), static_cast<double>(y)});
            // The 3 x 3 loop includes the pixel itself, which is already seen and so skipped.
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int nx = x + dx, ny = y + dy;
                    if (!is_on(nx, ny)) continue;
                    int j = ny * w + nx;
                    if (!seen[j]) seen[j] = 1, stack.push_back(j);
                }
        }
        regions.push_back(std::move(boundary));
    }
    return regions;
}

// Monotone chain over points sorted by x then y. The points are taken by value, so the caller's
// order is untouched. Collinear points are dropped because the pops use <= 0. Fewer than three
// distinct points come back sorted as they are, and (0,0), (1,0), (2,0) reduce to the two ends.
std::vector<Point> convex_hull(std::vector<Point> points) {
    std::sort(points.begin(), points.end(), [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // std::unique removes only adjacent equal points, which the sort has made adjacent.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() < 3) return points;
    std::vector<Point> hull(points.size() * 2);
    std::size_t k = 0;
    // Builds the lower chain first. hull has room for 2n points, which is more than both chains
    // can push.
    for (const Point& p : points) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
        hull[k++] = p;
    }
    // The upper chain walks back from the second-to-last point. lower = k + 1 keeps its pops from
    // eating into the finished lower chain.
    for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    // The upper chain ends on the first point again, so the last entry is dropped.
    hull.resize(k - 1);
    return hull;
}

// Tries each hull edge as a side direction and keeps the rectangle of least area, costing O(n^2)
// in hull size. An empty input gives a default rect, and one point gives a default-sized rect
// centred there. Two distinct points give a rect as long as their distance, with height 0.
RotatedRect min_area_rect(std::span<const Point> points) {
    std::vector<Point> hull = convex_hull({points.begin(), points.end()});
    RotatedRect best;
    if (hull.empty()) return best;
    if (hull.size() == 1) {
        best.center = hull[0];
        return best;
    }
    double best_area = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < hull.size(); ++i) {
        Point a = hull[i], b = hull[(i + 1) % hull.size()];
        double len = dist(a, b);
        if (len == 0) continue;
        double ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
        double min_u = std::numeric_limits<double>::infinity(), max_u = -min_u, min_v = min_u, max_v = -min_u;
        for (const Point& p : hull) {
            // u runs along the edge and v along its left normal; the extents on both axes give the
            // candidate rectangle.
            double u = p.x * ux + p.y * uy, v = -p.x * uy + p.y * ux;
            min_u = std::min(min_u, u), max_u = std::max(max_u, u);
            min_v = std::min(min_v, v), max_v = std::max(max_v, v);
        }
        double area = (max_u - min_u) * (max_v - min_v);
        // The 1e-9 margin keeps the first edge among rectangles of equal area.
        if (area < best_area - 1e-9) {
            best_area = area;
            double cu = (min_u + max_u) / 2, cv = (min_v + max_v) / 2;
            // Rotates the centre (cu, cv) back to picture coordinates. angle is the edge
            // direction, so width lies along that edge.
            best.center = {cu * ux - cv * uy, cu * uy + cv * ux};
            best.width = max_u - min_u;
            best.height = max_v - min_v;
            best.angle = std::atan2(uy, ux);
        }
    }
    return best;
}

// Orders the corners as top-left, top-right, bottom-right, bottom-left in picture coordinates (y
// down). The two smallest x values form the left side, and the smaller y of each pair is the top.
Quad box_corners(const RotatedRect& r) {
    const double ux = std::cos(r.angle), uy = std::sin(r.angle);
    const double hw = r.width / 2, hh = r.height / 2;
    std::array<Point, 4> p = {{{r.center.x - ux * hw + uy * hh, r.center.y - uy * hw - ux * hh},
                               {r.center.x + ux * hw + uy * hh, r.center.y + uy * hw - ux * hh},
                               {r.center.x + ux * hw - uy * hh, r.center.y + uy * hw + ux * hh},
                               {r.center.x - ux * hw - uy * hh, r.center.y - uy * hw + ux * hh}}};
    std::sort(p.begin(), p.end(), [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // The two leftmost give the left corners, the two rightmost the right ones.
    Point tl = p[0].y <= p[1].y ? p[0] : p[1], bl = p[0].y <= p[1].y ? p[1] : p[0];
    Point tr = p[2].y <= p[3].y ? p[2] : p[3], br = p[2].y <= p[3].y ? p[3] : p[2];
    return {tl, tr, br, bl};
}

// Mean map value over the integer pixels inside the quad, searched within its bounding box clamped
// to the map. A pixel counts when it lies on the same side of all four edges, in either winding.
// The 1e-6 tolerance lets pixels exactly on an edge count. Returns 0 when no pixel qualifies.
double box_score(const ProbabilityMap& map, const Quad& box) {
    double min_x = box[0].x, max_x = box[0].x, min_y = box[0].y, max_y = box[0].y;
    for (const Point& p : box) {
        min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
    const int x0 = std::clamp(static_cast<int>(std::floor(min_x)), 0, map.width - 1);
    const int x1 = std::clamp(static_cast<int>(std::ceil(max_x)), 0, map.width - 1);
    const int y0 = std::clamp(static_cast<int>(std::floor(min_y)), 0, map.height - 1);
    const int y1 = std::clamp(static_cast<int>(std::ceil(max_y)), 0, map.height - 1);
    double sum = 0;
    std::size_t n = 0;
    constexpr double kEdge = 1e-6;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            Point p{static_cast<double>(x), static_cast<double>(y)};
            bool pos = true, neg = true;
            for (int i = 0; i < 4; ++i) {
                double c = cross(box[i], box[(i + 1) % 4], p);
                pos = pos && c >= -kEdge;
                neg = neg && c <= kEdge;
            }
            if (pos || neg) sum += map.at(x, y), ++n;
        }
    return n ? sum / static_cast<double>(n) : 0.0;
}

// Grows both sides by 2d, with d = area * ratio / perimeter. A 100 x 20 rect with ratio 1.5 has d
// = 2000 * 1.5 / 240 = 12.5 and becomes 125 x 45. A zero perimeter returns the rect unchanged.
RotatedRect unclip(const RotatedRect& rect, double ratio) {
    const double perimeter = 2 * (rect.width + rect.height);
    if (perimeter <= 0) return rect;
    const double d = rect.width * rect.height * ratio / perimeter;
    RotatedRect out = rect;
    out.width += 2 * d;
    out.height += 2 * d;
    return out;
}

// Sorts by top-left y then x, then moves each box left past neighbours whose top-left y is within
// 10 pixels and whose x is larger, so boxes on one line read left to right. A box at (100, 50)
// followed by one at (20, 55) swaps, putting (20, 55) first.
void sort_reading_order(std::vector<Quad>& boxes) {
    std::stable_sort(boxes.begin(), boxes.end(), [](const Quad& a, const Quad& b) {
        return a[0].y < b[0].y || (a[0].y == b[0].y && a[0].x < b[0].x);
    });
    for (std::size_t i = 0; i + 1 < boxes.size(); ++i)
        for (std::size_t j = i + 1; j-- > 0;) {
            if (std::abs(boxes[j + 1][0].y - boxes[j][0].y) < 10 && boxes[j + 1][0].x < boxes[j][0].x)
                std::swap(boxes[j], boxes[j + 1]);
            else
                break;
        }
}

// Rects are filtered in map coordinates and dropped when too thin, when their mean probability is
// below box_threshold, or when still under min_size + 2 after unclipping. Survivors are scaled to
// the picture, rounded and clamped inside it. A box is then dropped if either side is 3 pixels or
// less.
std::vector<Quad> boxes_from_map(const ProbabilityMap& map, int image_width, int image_height,
                                 const DetectionSettings& s) {
    std::vector<Quad> boxes;
    // Maps map pixels to picture pixels: a 960 x 480 map for a 2000 x 1000 picture gives about
    // 2.083 on both axes.
    const double kx = static_cast<double>(image_width) / map.width, ky = static_cast<double>(image_height) / map.height;
    for (const auto& contour : find_contours(map, s.threshold, s.max_candidates)) {
        RotatedRect rect = min_area_rect(contour);
        if (std::min(rect.width, rect.height) < s.min_size) continue;
        if (box_score(map, box_corners(rect)) < s.box_threshold) continue;
        RotatedRect grown = unclip(rect, s.unclip_ratio);
        if (std::min(grown.width, grown.height) < s.min_size + 2) continue;
        Quad box = box_corners(grown);
        for (Point& p : box) {
            p.x = std::clamp(std::round(p.x * kx), 0.0, static_cast<double>(image_width - 1));
            p.y = std::clamp(std::round(p.y * ky), 0.0, static_cast<double>(image_height - 1));
        }
        if (dist(box[0], box[1]) <= 3 || dist(box[0], box[3]) <= 3) continue;
        boxes.push_back(box);
    }
    sort_reading_order(boxes);
    return boxes;
}

// Solves for the homography h, stored row-major with h[8] = 1, that maps each from corner to its
// to corner: u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1), and likewise v with h3..h5. Each corner
// pair adds two linear rows, and column 8 holds the right-hand side.
std::optional<std::array<double, 9>> perspective_transform(const Quad& from, const Quad& to) {
    double a[8][9] = {};
    for (int i = 0; i < 4; ++i) {
        const double x = from[i].x, y = from[i].y, u = to[i].x, v = to[i].y;
        double* r = a[2 * i];
        r[0] = x, r[1] = y, r[2] = 1, r[6] = -x * u, r[7] = -y * u, r[8] = u;
        r = a[2 * i + 1];
        r[3] = x, r[4] = y, r[5] = 1, r[6] = -x * v, r[7] = -y * v, r[8] = v;
    }
    // Gauss-Jordan elimination with partial pivoting clears every other row in each column,
    // leaving a diagonal system. A pivot below 1e-12, as with coinciding corners, means there is
    // no unique solution, and nullopt is returned.
    for (int c = 0; c < 8; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 8; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
        if (std::abs(a[pivot][c]) < 1e-12) return std::nullopt;
        std::swap(a[c], a[pivot]);
        for (int r = 0; r < 8; ++r) {
            if (r == c) continue;
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < 9; ++k) a[r][k] -= f * a[c][k];
        }
    }
    std::array<double, 9> h{};
    // After elimination each row holds one unknown, so dividing by the diagonal gives h0..h7.
    for (int i = 0; i < 8; ++i) h[i] = a[i][8] / a[i][i];
    h[8] = 1;
    return h;
}

// Output width is the longer of the top and bottom edges and height the longer of the left and
// right, both truncated. The transform maps output pixels into the box, so each output pixel is
// sampled once; pixels where z vanishes keep the blank fill. Crops at least 1.5 times as tall as
// wide, such as 20 x 40, are turned a quarter counter-clockwise to 40 x 20.
RgbImage crop_box(const RgbImage& image, const Quad& box) {
    const int w = static_cast<int>(std::max(dist(box[0], box[1]), dist(box[3], box[2])));
    const int h = static_cast<int>(std::max(dist(box[0], box[3]), dist(box[1], box[2])));
    if (w < 1 || h < 1 || image.width < 1 || image.height < 1) return {};
    const Quad dst = {{{0, 0},
                       {static_cast<double>(w), 0},
                       {static_cast<double>(w), static_cast<double>(h)},
                       {0, static_cast<double>(h)}}};
    auto m = perspective_transform(dst, box);
    if (!m) return {};
    const auto& H = *m;
    RgbImage out = RgbImage::blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double z = H[6] * x + H[7] * y + H[8];
            if (std::abs(z) < 1e-12) continue;
            sample(image, (H[0] * x + H[1] * y + H[2]) / z, (H[3] * x + H[4] * y + H[5]) / z, out.at(x, y));
        }
    if (h >= 1.5 * w) return rotate_counter_clockwise(out);
    return out;
}

// Width at the given height for the crop's aspect ratio, never below height * min_ratio,
// truncated: a 100 x 40 crop at height 48 gives 120.
int recognition_width(const RgbImage& crop, int height, double min_ratio) {
    return static_cast<int>(height * std::max(min_ratio, static_cast<double>(crop.width) / crop.height));
}

// All images in the batch share the widest recognition width. Each crop is scaled to its own
// aspect width and left-aligned, and the rest of its row stays 0, the midpoint of the -1..1 range
// that bytes 0..255 map to. Channels are reversed as in detection_input.
Tensor recognition_batch(std::span<const RgbImage* const> crops, int height, double min_ratio) {
    int width = static_cast<int>(height * min_ratio);
    for (const RgbImage* c : crops) width = std::max(width, recognition_width(*c, height, min_ratio));
    const std::size_t plane = static_cast<std::size_t>(width) * height;
    Tensor t;
    t.shape = {static_cast<std::int64_t>(crops.size()), 3, height, width};
    t.data.assign(plane * 3 * crops.size(), 0.0f);
    for (std::size_t n = 0; n < crops.size(); ++n) {
        const RgbImage& c = *crops[n];
        // ceil can exceed the truncated recognition_width by one pixel, so rw is clamped to the
        // batch width and kept at least 1.
        const int rw =
            std::clamp(static_cast<int>(std::ceil(height * static_cast<double>(c.width) / c.height)), 1, width);
        RgbImage scaled = resize_bilinear(c, rw, height);
        float* base = t.data.data() + n * plane * 3;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < rw; ++x) {
                const std::uint8_t* p = scaled.at(x, y);
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                for (int ch = 0; ch < 3; ++ch) base[ch * plane + i] = static_cast<float>(p[2 - ch]) / 127.5f - 1.0f;
            }
    }
    return t;
}

// Groups indices in rising width, keeping the original order among ties. A group holds only equal
// widths and at most batch entries, with a batch of 0 counting as 1. Widths {120, 96, 120, 120}
// with batch 2 give {1}, {0, 2}, {3}.
std::vector<std::vector<std::size_t>> recognition_groups(std::span<const int> widths, std::size_t batch) {
    std::vector<std::size_t> order(widths.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i : order) {
        if (groups.empty() || groups.back().size() >= std::max<std::size_t>(1, batch) ||
            widths[groups.back().front()] != widths[i])
            groups.emplace_back();
        groups.back().push_back(i);
    }
    return groups;
}

// Reads one label per line and strips a trailing CR. A final newline ends the input without adding
// a label, while blank lines inside become empty labels: "a\nb\n" gives a and b, and "a\n\nb"
// gives a, an empty label and b.
Result<Dictionary> Dictionary::parse(std::string_view text) {
    if (!is_valid_utf8(text)) return fail("the character dictionary is not valid UTF-8");
    Dictionary d;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        d.labels_.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (d.labels_.empty()) return fail("the character dictionary is empty");
    return d;
}

// Index 0 and anything past labels_.size() + 1 give an empty view. Indices 1..size() give the
// parsed labels, and size() + 1 gives a single space.
std::string_view Dictionary::label(std::size_t index) const {
    if (index == 0 || index > labels_.size() + 1) return {};
    if (index == labels_.size() + 1) return " ";
    return labels_[index - 1];
}

// Greedy CTC reading: each step takes its highest class, with 0 as blank. A class is kept only
// when it differs from the previous step's, so a repeated character needs a blank between. probs
// must hold steps * classes values. The score is the mean top probability of the kept steps, or 0
// when none are kept.
Decoded ctc_decode(std::span<const float> probs, std::size_t steps, std::size_t classes, const Dictionary& dictionary,
                   double space_evidence) {
    Decoded out;
    // The space class is taken as one below dictionary.classes(), and it is ignored when it falls
    // outside the row.
    const std::size_t space = dictionary.classes() - 1;
    std::size_t previous = 0, kept = 0;
    double sum = 0, gap_space = 0;
    for (std::size_t t = 0; t < steps; ++t) {
        const float* row = probs.data() + t * classes;
        const std::size_t best = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
        // gap_space holds the strongest space probability seen on blank steps since the last kept
        // label.
        if (best == 0 && space < classes) gap_space = std::max(gap_space, static_cast<double>(row[space]));
        if (best != 0 && (t == 0 || best != previous)) {
            const std::string_view label = dictionary.label(best);
            // Inserts a space before a non-space label when that evidence reaches space_evidence,
            // text already exists, the text does not already end in a space, and joins_words
            // allows one. With space_evidence 0.3, a blank step scoring 0.4 for space between "a"
            // and "b" gives "a b".
            if (kept && best != space && gap_space >= space_evidence && !out.text.ends_with(' ') &&
                joins_words(out.text, label))
                out.text += ' ';
            out.text += label;
            sum += row[best];
            ++kept;
            gap_space = 0;
        }
        previous = best;
    }
    out.score = kept ? sum / static_cast<double>(kept) : 0.0;
    return out;
}

}  // namespace nimbrel::ocr
