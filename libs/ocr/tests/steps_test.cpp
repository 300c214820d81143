#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "nimbrel/ocr/ocr_pipeline.hpp"
#include "nimbrel/ocr/steps.hpp"

namespace ocr = nimbrel::ocr;

namespace {

std::vector<ocr::Point> rect_points(double cx, double cy, double w, double h, double angle) {
    std::vector<ocr::Point> pts;
    const double c = std::cos(angle), s = std::sin(angle);
    for (double u = -w / 2; u <= w / 2 + 1e-9; u += w / 8)
        for (double v = -h / 2; v <= h / 2 + 1e-9; v += h / 4) pts.push_back({cx + u * c - v * s, cy + u * s + v * c});
    return pts;
}

// A map of zeros with the given axis-aligned rectangles set to `value`.
struct Map {
    int w, h;
    std::vector<float> v;
    Map(int w_, int h_) : w(w_), h(h_), v(static_cast<std::size_t>(w_) * h_, 0.0f) {}
    Map& fill(int x0, int y0, int x1, int y1, float value = 0.9f) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) v[static_cast<std::size_t>(y) * w + x] = value;
        return *this;
    }
    ocr::ProbabilityMap view() const { return {w, h, v}; }
};

ocr::Quad quad(double x0, double y0, double x1, double y1) { return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

}  // namespace

TEST(Geometry, MinimumAreaRectangle) {
    struct Case {
        double w, h, angle;
    };
    for (const Case c : {Case{40, 10, 0}, Case{40, 10, std::numbers::pi / 6}, Case{12, 30, -0.4}, Case{25, 25, 0.1}}) {
        SCOPED_TRACE(c.angle);
        auto r = ocr::min_area_rect(rect_points(50, 60, c.w, c.h, c.angle));
        EXPECT_NEAR(r.center.x, 50, 1e-6);
        EXPECT_NEAR(r.center.y, 60, 1e-6);
        EXPECT_NEAR(r.width * r.height, c.w * c.h, 1e-6);
        EXPECT_NEAR(std::max(r.width, r.height), std::max(c.w, c.h), 1e-6);
    }
    // Points on one line give a rectangle without height; one point none at all.
    auto line = ocr::min_area_rect(std::vector<ocr::Point>{{0, 0}, {3, 4}, {6, 8}});
    EXPECT_NEAR(line.width * line.height, 0, 1e-9);
    EXPECT_NEAR(std::max(line.width, line.height), 10, 1e-9);
    auto dot = ocr::min_area_rect(std::vector<ocr::Point>{{2, 2}, {2, 2}});
    EXPECT_EQ(dot.width, 0);
    EXPECT_EQ(dot.center, (ocr::Point{2, 2}));
}

TEST(Geometry, HullCornersAndUnclip) {
    auto hull = ocr::convex_hull({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {2, 2}, {1, 3}, {2, 0}, {0, 0}});
    EXPECT_EQ(hull.size(), 4u);  // interior, repeated and collinear points dropped

    // Corners come top-left, top-right, bottom-right, bottom-left for any angle.
    for (double angle : {0.0, 0.3, -0.3, std::numbers::pi / 2}) {
        ocr::RotatedRect r{{100, 50}, 60, 20, angle};
        auto q = ocr::box_corners(r);
        EXPECT_LE(q[0].x, q[1].x + 1e-9);
        EXPECT_LE(q[3].x, q[2].x + 1e-9);
        EXPECT_LE(q[0].y, q[3].y + 1e-9);
        EXPECT_LE(q[1].y, q[2].y + 1e-9);
    }
    EXPECT_EQ(ocr::box_corners({{10, 20}, 8, 4, 0}), quad(6, 18, 14, 22));

    // The offset is area * ratio / perimeter: 100 x 10 at 1.5 grows by 1500/220 on each side.
    auto grown = ocr::unclip({{0, 0}, 100, 10, 0.2}, 1.5);
    EXPECT_NEAR(grown.width, 100 + 2 * 1500.0 / 220, 1e-9);
    EXPECT_NEAR(grown.height, 10 + 2 * 1500.0 / 220, 1e-9);
    EXPECT_EQ(grown.angle, 0.2);
    EXPECT_EQ(ocr::unclip({{1, 1}, 0, 0, 0}, 1.5).width, 0);
}

TEST(Detection, ContoursAreBoundariesOfConnectedRegions) {
    Map m(20, 12);
    m.fill(1, 1, 5, 5);          // a 5 x 5 square: 16 boundary pixels
    m.fill(6, 6, 7, 7);          // touches the square's corner diagonally: same region
    m.fill(12, 2, 18, 3, 0.2f);  // below the threshold
    m.fill(12, 8, 13, 9);        // a second region
    auto regions = ocr::find_contours(m.view(), 0.3f, 10);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].size(), 16u + 4u);
    EXPECT_EQ(regions[1].size(), 4u);
    EXPECT_EQ(ocr::find_contours(m.view(), 0.3f, 1).size(), 1u);
    EXPECT_EQ(ocr::find_contours(m.view(), 0.1f, 10).size(), 3u);
}

TEST(Detection, BoxScoreAveragesInsideTheQuad) {
    Map m(10, 10);
    m.fill(0, 0, 4, 9, 1.0f);
    EXPECT_DOUBLE_EQ(ocr::box_score(m.view(), quad(0, 0, 4, 9)), 1.0);
    EXPECT_DOUBLE_EQ(ocr::box_score(m.view(), quad(5, 0, 9, 9)), 0.0);
    EXPECT_DOUBLE_EQ(ocr::box_score(m.view(), quad(0, 0, 9, 0)), 0.5);
    // A diamond counts only the pixels inside it.
    Map d(5, 5);
    d.fill(2, 2, 2, 2, 1.0f);
    EXPECT_DOUBLE_EQ(ocr::box_score(d.view(), {{{2, 1}, {3, 2}, {2, 3}, {1, 2}}}), 0.2);
}

TEST(Detection, BoxesFromMapInOriginalCoordinatesAndReadingOrder) {
    Map m(100, 50);
    m.fill(60, 10, 89, 17);       // right word of the first line
    m.fill(10, 12, 49, 19);       // left word of the first line, 2 rows lower
    m.fill(10, 30, 69, 37);       // second line
    m.fill(80, 40, 81, 41);       // too small
    m.fill(5, 44, 30, 46, 0.5f);  // above the threshold but below the box score
    auto boxes = ocr::boxes_from_map(m.view(), 200, 100);
    ASSERT_EQ(boxes.size(), 3u);
    // Scaled by two and grown by the unclip offset (39 x 7: 2 * 273 / 92 = 5.93 map pixels).
    EXPECT_NEAR(boxes[0][0].x, 2 * (10 - 5.93), 1.01);
    EXPECT_NEAR(boxes[0][0].y, 2 * (12 - 5.93), 1.01);
    EXPECT_NEAR(boxes[0][2].x, 2 * (49 + 5.93), 1.01);
    EXPECT_GT(boxes[1][0].x, boxes[0][2].x - 20);
    EXPECT_GT(boxes[2][0].y, boxes[1][2].y);
    for (const auto& b : boxes)
        for (const auto& p : b) {
            EXPECT_GE(p.x, 0);
            EXPECT_LE(p.x, 199);
            EXPECT_GE(p.y, 0);
            EXPECT_LE(p.y, 99);
        }
}

TEST(Detection, ReadingOrder) {
    std::vector<ocr::Quad> boxes = {quad(300, 52, 350, 70), quad(10, 100, 60, 120), quad(10, 50, 60, 70),
                                    quad(150, 45, 200, 70)};
    ocr::sort_reading_order(boxes);
    EXPECT_EQ(boxes[0][0].x, 10);
    EXPECT_EQ(boxes[1][0].x, 150);
    EXPECT_EQ(boxes[2][0].x, 300);
    EXPECT_EQ(boxes[3][0].y, 100);
}

TEST(Detection, InputIsScaledToMultiplesOf32AndNormalisedInBgr) {
    struct Case {
        int w, h, limit, want_w, want_h;
    };
    // The longer side down to 960, or elongated pictures to 960 x 480 pixels' worth of area; never
    // past 4000 on the longer side, never up.
    for (const Case c :
         {Case{1000, 500, 960, 960, 480}, Case{50, 40, 960, 64, 32}, Case{640, 480, 960, 640, 480},
          Case{1240, 1754, 960, 672, 960}, Case{2153, 77, 960, 2144, 64}, Case{4000, 400, 960, 2144, 224},
          Case{10, 3000, 960, 32, 3008}, Case{8000, 20, 960, 4000, 32}}) {
        ocr::RgbImage img = ocr::RgbImage::blank(c.w, c.h);
        auto in = ocr::detection_input(img, c.limit);
        EXPECT_EQ(in.width, c.want_w);
        EXPECT_EQ(in.height, c.want_h);
        EXPECT_EQ(in.tensor.shape, (std::vector<std::int64_t>{1, 3, c.want_h, c.want_w}));
    }
    ocr::RgbImage red = ocr::RgbImage::blank(32, 32, 0);
    for (int i = 0; i < 32 * 32; ++i) red.pixels[i * 3] = 255;
    auto in = ocr::detection_input(red, 960);
    const std::size_t plane = 32 * 32;
    EXPECT_NEAR(in.tensor.data[0], (0 - 0.485f) / 0.229f, 1e-5);          // blue
    EXPECT_NEAR(in.tensor.data[plane], (0 - 0.456f) / 0.224f, 1e-5);      // green
    EXPECT_NEAR(in.tensor.data[2 * plane], (1 - 0.406f) / 0.225f, 1e-5);  // red
}

TEST(Crops, PerspectiveTransformMapsCorners) {
    const ocr::Quad from = quad(0, 0, 10, 5);
    const ocr::Quad to = {{{3, 4}, {23, 6}, {21, 16}, {1, 13}}};
    auto m = ocr::perspective_transform(from, to);
    ASSERT_TRUE(m);
    for (int i = 0; i < 4; ++i) {
        const auto& H = *m;
        double z = H[6] * from[i].x + H[7] * from[i].y + H[8];
        EXPECT_NEAR((H[0] * from[i].x + H[1] * from[i].y + H[2]) / z, to[i].x, 1e-9);
        EXPECT_NEAR((H[3] * from[i].x + H[4] * from[i].y + H[5]) / z, to[i].y, 1e-9);
    }
    EXPECT_FALSE(ocr::perspective_transform(from, ocr::Quad{}).has_value() &&
                 ocr::perspective_transform(ocr::Quad{}, to).has_value());
    EXPECT_FALSE(ocr::perspective_transform(ocr::Quad{}, to));
}

TEST(Crops, UprightAndRotatedBoxes) {
    ocr::RgbImage img = ocr::RgbImage::blank(40, 30, 255);
    for (int y = 10; y < 20; ++y)
        for (int x = 5; x < 35; ++x) img.at(x, y)[0] = static_cast<std::uint8_t>(x);
    auto crop = ocr::crop_box(img, quad(5, 10, 35, 20));
    ASSERT_EQ(crop.width, 30);
    ASSERT_EQ(crop.height, 10);
    EXPECT_EQ(crop.at(0, 0)[0], 5);
    EXPECT_EQ(crop.at(29, 9)[0], 34);
    // A tall box is turned a quarter counter-clockwise: its top row ends up on the left.
    ocr::RgbImage tall = ocr::RgbImage::blank(10, 40, 0);
    for (int x = 0; x < 10; ++x) tall.at(x, 0)[1] = 200;
    auto turned = ocr::crop_box(tall, quad(0, 0, 10, 40));
    ASSERT_EQ(turned.width, 40);
    ASSERT_EQ(turned.height, 10);
    EXPECT_EQ(turned.at(0, 5)[1], 200);
    EXPECT_EQ(turned.at(39, 5)[1], 0);
    EXPECT_EQ(ocr::crop_box(img, quad(3, 3, 3, 3)).width, 0);
}

TEST(Crops, BilinearResize) {
    ocr::RgbImage two = ocr::RgbImage::blank(2, 1, 0);
    two.at(1, 0)[0] = 200;
    auto four = ocr::resize_bilinear(two, 4, 1);
    std::vector<int> reds;
    reds.reserve(4);
    for (int x = 0; x < 4; ++x) reds.push_back(four.at(x, 0)[0]);
    EXPECT_EQ(reds, (std::vector<int>{0, 50, 150, 200}));
    auto grey = ocr::resize_bilinear(ocr::RgbImage::blank(7, 5, 77), 3, 11);
    for (auto v : grey.pixels) EXPECT_EQ(v, 77);
}

TEST(Recognition, BatchScalesToHeightAndPadsToTheWidest) {
    ocr::RgbImage wide = ocr::RgbImage::blank(480, 24, 255), narrow = ocr::RgbImage::blank(10, 48, 0);
    const ocr::RgbImage* crops[] = {&wide, &narrow};
    auto t = ocr::recognition_batch(crops, 48, 320.0 / 48);
    EXPECT_EQ(t.shape, (std::vector<std::int64_t>{2, 3, 48, 960}));
    const std::size_t plane = 48 * 960;
    EXPECT_FLOAT_EQ(t.data[959], 1.0f);             // wide: white to the last column
    EXPECT_FLOAT_EQ(t.data[3 * plane + 9], -1.0f);  // narrow: black for its 10 columns
    EXPECT_FLOAT_EQ(t.data[3 * plane + 10], 0.0f);  // then padding
    const ocr::RgbImage* small[] = {&narrow};
    EXPECT_EQ(ocr::recognition_batch(small, 48, 320.0 / 48).shape[3], 320);
    EXPECT_EQ(ocr::recognition_width(wide, 48, 320.0 / 48), 960);
    EXPECT_EQ(ocr::recognition_width(narrow, 48, 320.0 / 48), 320);
}

TEST(Recognition, BatchesHoldLinesOfOneInputWidth) {
    using Groups = std::vector<std::vector<std::size_t>>;
    const int widths[] = {577, 320, 1357, 320, 320, 823, 320};
    EXPECT_EQ(ocr::recognition_groups(widths, 6), (Groups{{1, 3, 4, 6}, {0}, {5}, {2}}));
    EXPECT_EQ(ocr::recognition_groups(widths, 3), (Groups{{1, 3, 4}, {6}, {0}, {5}, {2}}));
    EXPECT_EQ(ocr::recognition_groups(widths, 0), (Groups{{1}, {3}, {4}, {6}, {0}, {5}, {2}}));
    EXPECT_TRUE(ocr::recognition_groups({}, 6).empty());
}

TEST(Recognition, DictionaryAndCtcDecoding) {
    auto d = ocr::Dictionary::parse("a\r\nb\nc\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->classes(), 5u);  // blank, a, b, c, space
    EXPECT_EQ(d->label(0), "");
    EXPECT_EQ(d->label(1), "a");
    EXPECT_EQ(d->label(3), "c");
    EXPECT_EQ(d->label(4), " ");
    EXPECT_EQ(d->label(5), "");
    EXPECT_FALSE(ocr::Dictionary::parse(""));
    EXPECT_FALSE(ocr::Dictionary::parse("a\n\xff\n"));

    struct Case {
        std::vector<int> best;  // the likeliest class per step
        std::string text;
    };
    for (const Case& c :
         {Case{{1, 1, 0, 1, 2, 2}, "aab"}, Case{{0, 0, 0}, ""}, Case{{3, 4, 1}, "c a"}, Case{{2, 0, 2, 2, 0}, "bb"}}) {
        std::vector<float> probs(c.best.size() * 5, 0.001f);
        for (std::size_t t = 0; t < c.best.size(); ++t) probs[t * 5 + c.best[t]] = t % 2 ? 0.6f : 0.8f;
        auto out = ocr::ctc_decode(probs, c.best.size(), 5, *d);
        EXPECT_EQ(out.text, c.text);
        if (c.text.empty())
            EXPECT_EQ(out.score, 0.0);
        else
            EXPECT_GT(out.score, 0.59);
    }
    std::vector<float> probs = {0.1f, 0.9f, 0, 0, 0, 0.1f, 0.5f, 0, 0, 0.4f, 0.7f, 0.3f, 0, 0, 0, 0.2f, 0, 0.8f, 0, 0};
    auto out = ocr::ctc_decode(probs, 4, 5, *d);
    EXPECT_EQ(out.text, "ab");
    EXPECT_NEAR(out.score, (0.9 + 0.8) / 2, 1e-6);

    // Blank steps where the space (class 4) is somewhat likely separate words;
    // a run without that evidence, or an emitted space, adds no second one.
    auto steps = [](std::vector<std::pair<int, float>> seq) {
        std::vector<float> p(seq.size() * 5, 0.0f);
        for (std::size_t t = 0; t < seq.size(); ++t) {
            p[t * 5 + seq[t].first] = 0.9f;
            if (seq[t].first == 0) p[t * 5 + 4] = seq[t].second;
        }
        return p;
    };
    auto words = steps({{1, 0},
                        {0, 0.0001f},
                        {2, 0},
                        {0, 0.002f},
                        {0, 0.02f},
                        {0, 0.001f},
                        {3, 0},
                        {0, 0.03f},
                        {4, 0},
                        {0, 0.03f},
                        {1, 0}});
    EXPECT_EQ(ocr::ctc_decode(words, 11, 5, *d).text, "ab c a");
    EXPECT_EQ(ocr::ctc_decode(words, 11, 5, *d, 1.0).text, "abc a");
    auto leading = steps({{0, 0.5f}, {1, 0}, {0, 0.0f}, {2, 0}});
    EXPECT_EQ(ocr::ctc_decode(leading, 4, 5, *d).text, "ab");
    // No gap space before closing punctuation, nor on either side of an at sign.
    auto mail = ocr::Dictionary::parse("x\n@\n.\n(\n");
    ASSERT_TRUE(mail);
    auto gaps = [](const std::vector<int>& classes) {
        std::vector<float> p;
        for (int c : classes) {
            std::vector<float> row(6, 0.0f);
            row[0] = 0.9f, row[5] = 0.05f;  // a blank step with space evidence
            p.insert(p.end(), row.begin(), row.end());
            row.assign(6, 0.0f);
            row[c] = 0.9f;
            p.insert(p.end(), row.begin(), row.end());
        }
        return p;
    };
    auto text = [&](const std::vector<int>& classes) {
        auto p = gaps(classes);
        return ocr::ctc_decode(p, classes.size() * 2, 6, *mail).text;
    };
    EXPECT_EQ(text({1, 2, 1, 3, 1}), "x@x. x");  // a full stop may end a sentence
    EXPECT_EQ(text({1, 4, 1, 1}), "x (x x");
}

TEST(Recognition, RegionTextsJoinedByLineFeeds) {
    auto region = [](std::optional<std::string> text, std::optional<double> score) {
        return ocr::TextRegion{{}, std::move(text), score};
    };
    std::vector<ocr::TextRegion> regions = {region("A", 0.9), region("", 0.9), region(std::nullopt, std::nullopt),
                                            region("x", std::nullopt), region("B", 0.7)};
    EXPECT_EQ(ocr::join_region_texts(regions), "A\nB");
    EXPECT_EQ(ocr::join_region_texts({}), "");
}
