#pragma once
// The caption along the top of the ring picture: the title set as the brand
// wordmark on the left and, beside it, the name of the song that is playing.

#include <QString>

class QPainter;

namespace pellium {

// Paints the caption with `p`, an active painter on a surface of w x h
// device-independent pixels. Sizes scale by s = min(h / 720, w / 1280); all of
// it lies within the top 69 s pixels and keeps 40 s from both side edges. An
// empty title draws nothing, whatever the song name. The painter is left with
// text antialiasing on and the font and pen of the last text drawn; its state
// is neither saved nor restored and it stays active.
void draw_caption(QPainter& p, double w, double h, const QString& title, const QString& sub);

}  // namespace pellium
