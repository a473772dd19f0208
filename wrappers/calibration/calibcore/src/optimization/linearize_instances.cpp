// The one compiled copy of the corner and spline terms the tool uses, over
// every camera model: their headers declare these instances extern, so the
// optimisers, the tests and the benchmarks call them instead of compiling the
// terms again. They share this file so that linearize_point is still inlined
// into the frame and spline evaluations that call it.

#include "calibcore/optimization/linearize.h"
#include "calibcore/optimization/spline_linearize.h"

namespace calibcore {

// The compiler deduces the camera type from the camera argument; the PoseCalibH argument can't
// supply it, because a value of N doesn't lead back to a type. The signature has to match the
// header's template exactly, constness included, so a parameter changed there must be changed in
// all seven instances of this group or the build stops.
template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const ExtendedUnifiedCamera<double> &,
    LinearizeBase<double>::PoseCalibH<ExtendedUnifiedCamera<double>::N> *, double &, int &, double &) const;
template void LinearizeBase<double>::linearize_point(const Eigen::Vector2d &, int, const Eigen::Matrix4d &,
                                                     const DoubleSphereCamera<double> &,
                                                     LinearizeBase<double>::PoseCalibH<DoubleSphereCamera<double>::N> *,
                                                     double &, int &, double &) const;
// KannalaBrandtCamera4 and KannalaBrandtCamera18 are separate types to the compiler: each brings
// its own N, and with it its own block type and compiled body, so an instance for one doesn't
// cover the other.
template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const KannalaBrandtCamera4<double> &,
    LinearizeBase<double>::PoseCalibH<KannalaBrandtCamera4<double>::N> *, double &, int &, double &) const;
template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const KannalaBrandtCamera18<double> &,
    LinearizeBase<double>::PoseCalibH<KannalaBrandtCamera18<double>::N> *, double &, int &, double &) const;
template void LinearizeBase<double>::linearize_point(const Eigen::Vector2d &, int, const Eigen::Matrix4d &,
                                                     const UnifiedCamera<double> &,
                                                     LinearizeBase<double>::PoseCalibH<UnifiedCamera<double>::N> *,
                                                     double &, int &, double &) const;
// These lines emit linearize_point alone, not the other members of LinearizeBase<double>.
template void LinearizeBase<double>::linearize_point(const Eigen::Vector2d &, int, const Eigen::Matrix4d &,
                                                     const PinholeCamera<double> &,
                                                     LinearizeBase<double>::PoseCalibH<PinholeCamera<double>::N> *,
                                                     double &, int &, double &) const;
// The six per-model groups list the cameras in the same order, so a gap shows by comparing them. A
// new model needs a line in each: a point, a pose and an error instance, then accumulate_corners
// for the spline error and for both linearisation accumulators.
template void LinearizeBase<double>::linearize_point(
    const Eigen::Vector2d &, int, const Eigen::Matrix4d &, const PinholeRadtan8Camera<double> &,
    LinearizeBase<double>::PoseCalibH<PinholeRadtan8Camera<double>::N> *, double &, int &, double &) const;

// A free function template, so the result has to travel through the first argument, the only one
// passed by non-const reference; frame data and camera are inputs.
template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                     const ExtendedUnifiedCamera<double> &);
template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                     const DoubleSphereCamera<double> &);
template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                     const KannalaBrandtCamera4<double> &);
// The camera arrives as a concrete type, so the model is fixed at compile time for the whole call.
// Code holding a CameraVariant has to unpack it before it can reach one of these instances.
template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                     const KannalaBrandtCamera18<double> &);
template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                     const UnifiedCamera<double> &);
template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                     const PinholeCamera<double> &);
template void linearizePosesForModel(LinearizeCameraOpt<double> &, const CornerFrameData &,
                                     const PinholeRadtan8Camera<double> &);

// The error pass has its own state type, ComputeErrorCameraOpt, and therefore its own set of
// instances; those of linearizePosesForModel don't serve it.
template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                        const ExtendedUnifiedCamera<double> &);
template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                        const DoubleSphereCamera<double> &);
template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                        const KannalaBrandtCamera4<double> &);
template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                        const KannalaBrandtCamera18<double> &);
template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                        const UnifiedCamera<double> &);
// Removing a line while the header still declares the instance extern lets callers compile but
// leaves an undefined symbol at link time. A line without the extern declaration links, but
// callers may compile the body again.
template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                        const PinholeCamera<double> &);
template void computePosesErrorForModel(ComputeErrorCameraOpt<double> &, const CornerFrameData &,
                                        const PinholeRadtan8Camera<double> &);

// Instantiating the class emits its ordinary members but not its member templates, which is why
// accumulate_corners is listed per camera below. The 5 is part of the type: another value would be
// a different class with no instance here.
template class ComputeErrorSplineOpt<5, double>;
// The third argument makes the accumulator part of the type, so its calls are resolved at compile
// time, at the price of a full second set of instances for KnotBandAccumulator.
template class LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>;
template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                   const ExtendedUnifiedCamera<double> &);
template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                   const DoubleSphereCamera<double> &);
template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                   const KannalaBrandtCamera4<double> &);
template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                   const KannalaBrandtCamera18<double> &);
// ComputeErrorSplineOpt has no accumulator parameter, so this one group serves the error
// evaluation whichever accumulator the linearisation uses.
template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                   const UnifiedCamera<double> &);
template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                   const PinholeCamera<double> &);
template void ComputeErrorSplineOpt<5, double>::accumulate_corners(const CornerFrameData &,
                                                                   const PinholeRadtan8Camera<double> &);
// Blocks from these instances end up under hashed keys, so no band layout restricts where they may
// lie; they only have to fit inside the matrix when it is assembled.
template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const ExtendedUnifiedCamera<double> &);
template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const DoubleSphereCamera<double> &);
template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const KannalaBrandtCamera4<double> &);
template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const KannalaBrandtCamera18<double> &);
template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const UnifiedCamera<double> &);
template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const PinholeCamera<double> &);
template void LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>::accumulate_corners(
    const CornerFrameData &, const PinholeRadtan8Camera<double> &);

// Same terms on banded storage. Here the position of a block matters: one that crosses the band's
// edge or lies above the diagonal can't be stored, so parameter order and bandwidth have to suit
// the terms.
template class LinearizeSplineOpt<5, double, KnotBandAccumulator>;
template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const ExtendedUnifiedCamera<double> &);
template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const DoubleSphereCamera<double> &);
template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const KannalaBrandtCamera4<double> &);
// An explicit instantiation may be defined once in the whole program, so a line such as this one
// must not be repeated in another source file.
template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const KannalaBrandtCamera18<double> &);
template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(const CornerFrameData &,
                                                                                     const UnifiedCamera<double> &);
template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(const CornerFrameData &,
                                                                                     const PinholeCamera<double> &);
// All instances are for double; another scalar type would need a parallel set in every group,
// together with an instance of its accumulator.
template void LinearizeSplineOpt<5, double, KnotBandAccumulator>::accumulate_corners(
    const CornerFrameData &, const PinholeRadtan8Camera<double> &);

} // namespace calibcore
