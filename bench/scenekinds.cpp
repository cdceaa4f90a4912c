// The time cascade and animation paths per frame, update traversal
// included:
// - TimeCascade/N: N chains of a time engine routed through a converter
//   and a vector interpolator into a transform's translation; each frame
//   sets the common clock and runs one update traversal over the N
//   transforms, which pull their chains and rebuild their matrices.
// - OsgCallbackCascade/N: the limit: N osg::MatrixTransforms whose own
//   update callbacks compute the same interpolation from the frame stamp.
// - Coin_VrmlTimeCascade/N (where Coin3D is installed): the peer scene
//   database on the same cascade: N VRML time sensors, position
//   interpolators and transforms, in the same run.
// - AnimationPaths/N: N animations, each playing its own two-point path
//   in a loop, one update traversal per frame.
// - OsgAnimationPaths/N: the reference for how that grows: N
//   osg::MatrixTransforms, each moved by OpenSceneGraph's own
//   osg::AnimationPathCallback over its own two-point looping path.
// "allocs" counts the heap allocations per frame.
#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/display/3D/nodes/Animation>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/nodes/Transform>

#include "support/AllocationCount.h"
#include "support/TimeCascade.h"

#include <benchmark/benchmark.h>

#include <osg/AnimationPath>
#include <osg/FrameStamp>
#include <osg/MatrixTransform>
#include <osgUtil/UpdateVisitor>

#include <cmath>
#include <vector>

#if KIVO_BENCH_WITH_COIN
#include <Inventor/SbTime.h>
#include <Inventor/SoDB.h>
#include <Inventor/VRMLnodes/SoVRMLGroup.h>
#include <Inventor/VRMLnodes/SoVRMLPositionInterpolator.h>
#include <Inventor/VRMLnodes/SoVRMLTimeSensor.h>
#include <Inventor/VRMLnodes/SoVRMLTransform.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/fields/SoSFTime.h>
#include <Inventor/sensors/SoSensorManager.h>
#endif

using namespace kivo::database;
using namespace kivo::display::viz3D;
using boost::intrusive_ptr;

namespace
{

/// One update traversal per frame, with a visitor and a stamp reused.
class Frames
{
public:
    Frames() : _visitor(new osgUtil::UpdateVisitor), _stamp(new osg::FrameStamp)
    {
        _visitor->setFrameStamp(_stamp.get());
    }
    void run(osg::Node* root, double seconds)
    {
        _stamp->setFrameNumber(_stamp->getFrameNumber() + 1);
        _stamp->setReferenceTime(seconds);
        _stamp->setSimulationTime(seconds);
        _visitor->reset();
        root->accept(*_visitor);
    }

private:
    osg::ref_ptr<osgUtil::UpdateVisitor> _visitor;
    osg::ref_ptr<osg::FrameStamp> _stamp;
};

void setUp()
{
    kivo::database::inits();
    kivo::display::viz3D::inits();
}

const kivo::basic::Vec3& kFrom = bench::kCascadeFrom;
const kivo::basic::Vec3& kTo = bench::kCascadeTo;

void BM_TimeCascade(benchmark::State& state)
{
    setUp();
    const int count = static_cast<int>(state.range(0));
    // Every node is made through its type, as the loader makes those of a
    // scene: each then shares one block with its fields and callbacks.
    bench::TimeCascade cascade(count);
    SFTime* clock = cascade.clock.get();
    Group3D* root = cascade.root.get();
    const std::vector<Transform*>& transforms = cascade.transforms;
    Frames frames;
    // The time engines start their clocks over the first two steps.
    double t = 0.0;
    for (int warm = 0; warm < 2; ++warm)
    {
        clock->setValue(t += 0.001);
        frames.run(root->getOsgNode(), t);
    }
    {
        AllocationCount allocations(state);
        for (auto _ : state)
        {
            t += 0.001;
            if (t > 0.9)
                t = 0.001;
            clock->setValue(t);
            frames.run(root->getOsgNode(), t);
        }
    }
    // The cascade really reached the matrices.
    const osg::Vec3d moved = transforms.back()->getMatrix().getTrans();
    if (moved.x() == 0.0 || std::fabs(moved.x() - transforms.back()->translation->getValue()[0]) > 1e-3)
        state.SkipWithError("the transform did not follow its chain");
    state.counters["chains"] = count;
}
BENCHMARK(BM_TimeCascade)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

/// The same interpolation done by OpenSceneGraph's own update callbacks.
class LerpCallback : public osg::NodeCallback
{
public:
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        const float alpha = static_cast<float>(nv->getFrameStamp()->getReferenceTime());
        const osg::Vec3 from(kFrom[0], kFrom[1], kFrom[2]);
        const osg::Vec3 to(kTo[0], kTo[1], kTo[2]);
        static_cast<osg::MatrixTransform*>(node)->setMatrix(
            osg::Matrixd::translate(from * (1.0f - alpha) + to * alpha));
        traverse(node, nv);
    }
};

void BM_OsgCallbackCascade(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    osg::ref_ptr<osg::Group> root = new osg::Group;
    osg::ref_ptr<LerpCallback> callback = new LerpCallback;
    for (int i = 0; i < count; ++i)
    {
        osg::MatrixTransform* transform = new osg::MatrixTransform;
        transform->setUpdateCallback(callback.get());
        root->addChild(transform);
    }
    Frames frames;
    double t = 0.0;
    {
        AllocationCount allocations(state);
        for (auto _ : state)
        {
            t += 0.001;
            if (t > 0.9)
                t = 0.0;
            frames.run(root.get(), t);
        }
    }
    state.counters["chains"] = count;
}
BENCHMARK(BM_OsgCallbackCascade)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

#if KIVO_BENCH_WITH_COIN
// The peer's cascade: per chain a looping SoVRMLTimeSensor whose
// fraction_changed drives an SoVRMLPositionInterpolator (the same two
// keys from kFrom to kTo) whose value_changed drives an SoVRMLTransform's
// translation, all transforms under one SoVRMLGroup, as a VRML file with
// N such chains reads into Coin.
//
// A frame is what Coin's own viewers do: the global "realTime" field is
// set (their timer sensor sets it from the clock; here the benchmark owns
// the clock, as BM_TimeCascade does, so the automatic updates are off) and
// the sensor queues are processed. Coin's notification only marks; the
// values are pulled by the traversal that reads the transforms. That pass
// is an SoCallbackAction over the root: it is Coin's render traversal
// without the GL, so each SoVRMLTransform pushes the state, evaluates its
// fields (the interpolator and the time sensor behind the translation) and
// builds its matrix into the model matrix element, which is what our
// update traversal does for each Transform (pull the chain, rebuild the
// matrix). The bounding-box action would add box caches and the matrix
// action does not go below a node applied to without a path.
void BM_Coin_VrmlTimeCascade(benchmark::State& state)
{
    SoDB::init();
    SoDB::setRealTimeInterval(SbTime::zero());
    const int count = static_cast<int>(state.range(0));
    SoSFTime* realTime = static_cast<SoSFTime*>(SoDB::getGlobalField("realTime"));
    double t = 1.0;
    realTime->setValue(SbTime(t));
    SoVRMLGroup* root = new SoVRMLGroup;
    root->ref();
    std::vector<SoVRMLTransform*> transforms;
    transforms.reserve(count);
    const SbVec3f keyValues[2] = {SbVec3f(kFrom[0], kFrom[1], kFrom[2]), SbVec3f(kTo[0], kTo[1], kTo[2])};
    const float keys[2] = {0.0f, 1.0f};
    for (int i = 0; i < count; ++i)
    {
        // The connections keep the sensor and the interpolator alive.
        SoVRMLTimeSensor* time = new SoVRMLTimeSensor;
        time->cycleInterval.setValue(SbTime(1.0));
        time->loop.setValue(TRUE);
        SoVRMLPositionInterpolator* interpolator = new SoVRMLPositionInterpolator;
        interpolator->key.setValues(0, 2, keys);
        interpolator->keyValue.setValues(0, 2, keyValues);
        interpolator->set_fraction.connectFrom(&time->fraction_changed);
        SoVRMLTransform* transform = new SoVRMLTransform;
        transform->translation.connectFrom(&interpolator->value_changed);
        root->addChild(transform);
        transforms.push_back(transform);
    }
    SoSensorManager* sensors = SoDB::getSensorManager();
    SoCallbackAction traversal;
    auto frame = [&]
    {
        t += 0.001;
        realTime->setValue(SbTime(t));
        sensors->processTimerQueue();
        sensors->processDelayQueue(TRUE);
        traversal.apply(root);
    };
    for (int warm = 0; warm < 2; ++warm)
        frame();
    {
        AllocationCount allocations(state);
        for (auto _ : state)
            frame();
    }
    // The peer really animates: one more frame moves the last transform.
    const SbVec3f before = transforms.back()->translation.getValue();
    frame();
    const SbVec3f after = transforms.back()->translation.getValue();
    if (after[0] == before[0] || after[0] == 0.0f)
        state.SkipWithError("the peer's transform did not follow its chain");
    state.counters["chains"] = count;
    root->unref();
}
BENCHMARK(BM_Coin_VrmlTimeCascade)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
#endif

void BM_AnimationPaths(benchmark::State& state)
{
    setUp();
    const int count = static_cast<int>(state.range(0));
    const bool typed = state.range(1) != 0;
    intrusive_ptr<Group3D> root(new Group3D);
    std::vector<Animation*> animations;
    for (int i = 0; i < count; ++i)
    {
        intrusive_ptr<Animation> animation(typed ? createInstanceAs<Animation>(Animation::getClassType())
                                                 : new Animation);
        intrusive_ptr<AnimationPath> path(typed ? createInstanceAs<AnimationPath>(AnimationPath::getClassType())
                                                : new AnimationPath);
        intrusive_ptr<ControlPoint> first(typed ? createInstanceAs<ControlPoint>(ControlPoint::getClassType())
                                                : new ControlPoint);
        intrusive_ptr<ControlPoint> last(typed ? createInstanceAs<ControlPoint>(ControlPoint::getClassType())
                                               : new ControlPoint);
        last->time->setValue(2.0);
        last->position->setValue(kTo);
        path->addChild(first);
        path->addChild(last);
        path->loopMode->setValue(0);
        animation->addChild(path);
        animation->loadActiveAnimationPath();
        animation->start();
        root->addChild(animation);
        animations.push_back(animation.get());
    }
    Frames frames;
    double t = 0.0;
    // Two frames before the count: the first copies the paths' keys, the
    // second makes the group's read-ahead notes (once, for its children).
    frames.run(root->getOsgNode(), t);
    t += 0.016;
    frames.run(root->getOsgNode(), t);
    {
        AllocationCount allocations(state);
        for (auto _ : state)
        {
            t += 0.016;
            frames.run(root->getOsgNode(), t);
        }
    }
    if (animations.back()->getMatrix().getTrans().length() == 0.0 && t > 0.1)
        state.SkipWithError("the animations did not move");
    state.counters["animations"] = count;
}
BENCHMARK(BM_AnimationPaths)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"", "typed"})
    ->Unit(benchmark::kMillisecond);

void BM_OsgAnimationPaths(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    osg::ref_ptr<osg::Group> root = new osg::Group;
    for (int i = 0; i < count; ++i)
    {
        osg::ref_ptr<osg::AnimationPath> path = new osg::AnimationPath;
        path->setLoopMode(osg::AnimationPath::LOOP);
        path->insert(0.0, osg::AnimationPath::ControlPoint(osg::Vec3d(kFrom[0], kFrom[1], kFrom[2])));
        path->insert(2.0, osg::AnimationPath::ControlPoint(osg::Vec3d(kTo[0], kTo[1], kTo[2])));
        osg::MatrixTransform* transform = new osg::MatrixTransform;
        transform->setUpdateCallback(new osg::AnimationPathCallback(path.get()));
        root->addChild(transform);
    }
    Frames frames;
    double t = 0.0;
    frames.run(root.get(), t);
    t += 0.016;
    frames.run(root.get(), t);
    {
        AllocationCount allocations(state);
        for (auto _ : state)
        {
            t += 0.016;
            frames.run(root.get(), t);
        }
    }
    state.counters["animations"] = count;
}
BENCHMARK(BM_OsgAnimationPaths)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
