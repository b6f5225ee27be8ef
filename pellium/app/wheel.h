#pragma once
// The side panel scrolls under the mouse wheel; its sliders, spin boxes and
// drop-down lists take the wheel only once they have the focus (a click or
// Tab gives it), so that turning the wheel over the panel never changes a
// setting by accident. GUI thread only.

class QAbstractScrollArea;

namespace pellium::app {

// Gives every slider, spin box and drop-down list inside the area's widget
// the strong focus (a click or Tab, never the wheel) and sends the wheel
// they get without the focus to the area instead. The guard belongs to the
// area.
void wheel_scrolls_area(QAbstractScrollArea& area);

}  // namespace pellium::app
