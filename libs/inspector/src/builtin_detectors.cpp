// The built-in detectors, adapted to the engine's Detector interface.
#include "nimbrel/inspector/detector.hpp"

namespace nimbrel::inspector {

DetectorSet builtin_detectors() {
    DetectorSet set;
    return set;
}

}  // namespace nimbrel::inspector
