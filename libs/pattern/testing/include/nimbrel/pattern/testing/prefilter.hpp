#pragma once
// Test support: turns every PatternSet's pass off (each then answers "every
// slot"), so a detector's findings with and without its prefilter can be
// compared. Process-wide; for tests only.
namespace nimbrel::pattern::testing {

void set_prefilter_bypass(bool bypass);

// Sets the bypass for the life of the object, then clears it.
class PrefilterBypass {
public:
    PrefilterBypass() { set_prefilter_bypass(true); }
    ~PrefilterBypass() { set_prefilter_bypass(false); }
    PrefilterBypass(const PrefilterBypass&) = delete;
    PrefilterBypass& operator=(const PrefilterBypass&) = delete;
};

}  // namespace nimbrel::pattern::testing
