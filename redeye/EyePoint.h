// One marked eye, as the parameter text carries it.
#ifndef REDEYE_EYEPOINT_H
#define REDEYE_EYEPOINT_H

namespace redeye {

struct EyePoint {
  float x;      // fraction of the image width; the seed column is width * x
  float y;      // fraction of the image height from the top row
  float extra;  // kept and written back; the correction ignores it
};

} // namespace redeye

#endif
