#include "pellium/devview/devview.h"

namespace pellium {

void DevOverlay::next_what() {
  switch (what) {
    case What::powers:
      what = What::weighted;
      break;
    case What::weighted:
      what = What::rise;
      break;
    case What::rise:
      what = What::powers;
      break;
  }
  rise = what == What::rise;
  text = what == What::powers ? "band powers" : what == What::weighted ? "weighted" : "rise";
}

}  // namespace pellium
