#pragma once
// The steps of the OCR pipeline, each a pure function: text detection
// (a differentiable-binarisation probability map turned into boxes), crops
// straightened by a perspective transform, and batched recognition decoded
// by CTC against the character dictionary.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/ocr/image.hpp"

namespace nimbrel::ocr {

// A dense float tensor, row-major.
struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};
// Corners in order: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<Point, 4>;

struct RotatedRect {
    Point center;
    double width = 0;   // along `angle`
    double height = 0;  // across it
    double angle = 0;   // radians
};

// Bilinear resampling with pixel centres at half-integers.
RgbImage resize_bilinear(const RgbImage& image, int width, int height);

// Detection input: the picture scaled down so that its longer side is at
// most `limit_side`, or, for an elongated picture that would then hold less,
// to half of `limit_side` squared in area; never past `max_side`. Each side
// is then rounded to a multiple of 32 (at least 32), and the tensor is
// 1x3xHxW in BGR order normalised by the ImageNet mean and deviation the
// detector was trained with. The detector's cost follows the area, which
// stays within `limit_side` squared; the longer side alone would shrink the
// text of a wide one-line screenshot past reading.
struct DetectionInput {
    Tensor tensor;
    int width = 0;
    int height = 0;
};
inline constexpr int kDetectionMaxSide = 4000;
DetectionInput detection_input(const RgbImage& image, int limit_side, int max_side = kDetectionMaxSide);

// A probability map (the detector's output for one picture).
struct ProbabilityMap {
    int width = 0;
    int height = 0;
    std::span<const float> data;
    float at(int x, int y) const { return data[static_cast<std::size_t>(y) * width + x]; }
};

// The boundary pixels of each 8-connected region of map values above
// `threshold`, at most `max_regions` regions, in scan order of their first pixel.
std::vector<std::vector<Point>> find_contours(const ProbabilityMap& map, float threshold, std::size_t max_regions);

// The convex hull (monotone chain), without repeated or collinear points.
std::vector<Point> convex_hull(std::vector<Point> points);

// The rectangle of least area holding every point (rotating calipers over the hull).
RotatedRect min_area_rect(std::span<const Point> points);

// The four corners, ordered top-left, top-right, bottom-right, bottom-left.
Quad box_corners(const RotatedRect& rect);

// The mean map value over the pixels inside the quad.
double box_score(const ProbabilityMap& map, const Quad& box);

// Grows a box by the offset distance area * ratio / perimeter on every side:
// the polygon offset of a rectangle, whose rounded corners the following
// minimum-area rectangle squares off again.
RotatedRect unclip(const RotatedRect& rect, double ratio);

struct DetectionSettings {
    float threshold = 0.3f;
    double box_threshold = 0.6;
    // Text kernels grown by the common 1.5 leave the crop about as high as
    // the ink; the recogniser, trained on crops with some margin, then takes
    // a digit 0 beside short letters for an o. At 2 the line keeps a margin.
    double unclip_ratio = 2.0;
    std::size_t max_candidates = 1000;
    double min_size = 3;
};

// Text boxes in the original picture's coordinates, in reading order.
std::vector<Quad> boxes_from_map(const ProbabilityMap& map, int image_width, int image_height,
                                 const DetectionSettings& settings = {});

// Top to bottom; boxes whose tops lie within 10 pixels read left to right.
void sort_reading_order(std::vector<Quad>& boxes);

// The 3x3 homography taking `from` onto `to`; none when degenerate.
std::optional<std::array<double, 9>> perspective_transform(const Quad& from, const Quad& to);

// The box's content as an upright rectangle; turned a quarter counter-
// clockwise when it is at least 1.5 times as high as wide (vertical text).
RgbImage crop_box(const RgbImage& image, const Quad& box);

// Recognition input for a batch of crops: each scaled to `height` keeping
// its proportions, padded on the right to the widest crop's width (at least
// `min_ratio` times the height), BGR in [-1, 1].
Tensor recognition_batch(std::span<const RgbImage* const> crops, int height, double min_ratio);

// The input width `recognition_batch` gives the crop on its own.
int recognition_width(const RgbImage& crop, int height, double min_ratio);

// The lines' indices in batches for recognition: in order of input width,
// each batch at most `batch` lines of one width. A line padded out to a
// longer one's width reads differently (the recogniser's attention spans the
// padding too: a 0 went missing, spaces were lost), and the padding costs
// time; lines within the narrowest input width are padded to it anyway.
std::vector<std::vector<std::size_t>> recognition_groups(std::span<const int> widths, std::size_t batch);

// The recognition model's character set: one entry per line of the
// dictionary file; class 0 is the CTC blank and the class after the last
// entry is the space.
class Dictionary {
public:
    static Result<Dictionary> parse(std::string_view text);
    std::size_t classes() const { return labels_.size() + 2; }
    std::string_view label(std::size_t index) const;

private:
    std::vector<std::string> labels_;
};

struct Decoded {
    std::string text;
    double score = 0;  // mean probability of the kept characters; 0 for none
};

// Greedy CTC: the likeliest class per step, repeats merged, blanks dropped.
// `probs` holds steps x classes values. A recogniser trained on text with
// few spaces seldom makes the space its likeliest class, but between words
// the space stays measurably likely in the blank steps, while inside a word
// it does not: a blank run whose space probability reaches `space_evidence`
// separates two words.
inline constexpr double kSpaceEvidence = 0.005;
Decoded ctc_decode(std::span<const float> probs, std::size_t steps, std::size_t classes, const Dictionary& dictionary,
                   double space_evidence = kSpaceEvidence);

}  // namespace nimbrel::ocr
