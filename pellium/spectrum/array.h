#pragma once
// Arrays of numbers for the colour maths.
//
// Colour work runs on whole arrays at once (tens of thousands of wavelengths
// or edge colours per call), with the three channels of a colour on the last
// axis and any leading shape. NdArray is that: a flat row-major block of
// values and its shape. The helpers below are the few array routines the
// colour maths needs, each written to give what the table builders were
// tuned against: evenly spaced samples, straight-line interpolation in a
// rising table, a running maximum.

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellium {

using Shape = std::vector<std::size_t>;

// "(6, 8192)", "(8,)", "()": a shape as a tuple is written.
std::string shape_text(const Shape& shape);

// The number of values a shape holds (1 for the empty shape of a single value).
std::size_t shape_size(const Shape& shape);

template <class T>
class NdArray {
 public:
  NdArray() : shape_{0} {}
  // A one-dimensional array of the given values.
  NdArray(std::initializer_list<T> values) : shape_{values.size()}, data_(values) {}
  explicit NdArray(std::vector<T> values) : shape_{values.size()}, data_(std::move(values)) {}
  // The values in row-major order for a shape; their count must fit it.
  NdArray(Shape shape, std::vector<T> values) : shape_(std::move(shape)), data_(std::move(values)) {
    if (shape_size(shape_) != data_.size())
      throw std::invalid_argument("cannot hold " + std::to_string(data_.size()) + " values in shape " +
                                  shape_text(shape_));
  }
  static NdArray filled(Shape shape, T value) {
    std::size_t n = shape_size(shape);
    return NdArray(std::move(shape), std::vector<T>(n, value));
  }

  const Shape& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const { return data_.size(); }
  const T* data() const { return data_.data(); }
  T* data() { return data_.data(); }
  const std::vector<T>& values() const { return data_; }
  std::vector<T>& values() { return data_; }
  T operator[](std::size_t i) const { return data_[i]; }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  Shape shape_;
  std::vector<T> data_;
};

using Array = NdArray<double>;
using FloatArray = NdArray<float>;

// The shape without its last axis, after checking that the last axis holds the
// three channels of a colour; `what` names the argument in the error.
Shape colour_lead_shape(const Shape& shape, const char* what);
// The shape with a last axis of three channels added.
Shape with_channels(Shape shape);

// num evenly spaced values from start to stop, both included: i x step +
// start, with the last value exactly stop.
std::vector<double> linspace(double start, double stop, std::size_t num);

// Straight-line interpolation at x in the table (xp, fp), xp rising: below
// the first entry the first value, above the last the last value, exactly fp
// at an entry, NaN for NaN. Reads a whole array of x in one call; consecutive
// x close together (the usual case) find their interval from the last one.
void interp(const double* x, std::size_t n, const std::vector<double>& xp, const std::vector<double>& fp,
            double* out);
std::vector<double> interp(const std::vector<double>& x, const std::vector<double>& xp,
                           const std::vector<double>& fp);

// Each entry replaced by the largest of itself and all entries before it; a
// NaN, once met, stays.
void running_max(std::vector<double>& v);

// The larger of two values, NaN if either is NaN (as the array maximum gives).
inline double nan_max(double a, double b) {
  if (a != a) return a;
  if (b != b) return b;
  return a < b ? b : a;
}

}  // namespace pellium
