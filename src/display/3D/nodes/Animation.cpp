#include <kivo/basic/Log>
#include <kivo/database/core/Type>
#include <kivo/database/detail/FieldHot>
#include <kivo/display/3D/nodes/Animation>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/viewer/Viewport3D>

#include "Announcements.h"
#include "UpdateReadAhead.h"

#include <osg/FrameStamp>
#include <osg/NodeVisitor>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <iterator>
#include <memory>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

// ----- AnimationPose

AnimationPose AnimationPose::interpolate(float t, const AnimationPose& a, const AnimationPose& b)
{
    AnimationPose out;
    const float u = 1.0f - t;
    out.position = a.position * u + b.position * t;
    out.rotation.slerp(t, a.rotation, b.rotation);
    out.scale = a.scale * u + b.scale * t;
    out.center = a.center * u + b.center * t;
    return out;
}

void AnimationPose::getMatrix(kivo::basic::Matrix& m) const
{
    m.makeScale(scale);
    m.postMult(kivo::basic::Matrix::rotate(rotation));
    m.postMult(kivo::basic::Matrix::translate(position));
}

void AnimationPose::getInverse(kivo::basic::Matrix& m) const
{
    m.makeScale(1.0f / scale[0], 1.0f / scale[1], 1.0f / scale[2]);
    m.preMult(kivo::basic::Matrix::rotate(rotation.inverse()));
    m.preMult(kivo::basic::Matrix::translate(-position));
}

// ----- ControlPoint

KIVO_REGISTER_TYPE_AS(ControlPoint, Node3D, "controlpoint", new ControlPoint)

ControlPoint::ControlPoint(Manager* manager, CallbackThread* thread) : Node3D(manager, thread)
{
    position = new SFVec3(INPUT, "position", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    scale = new SFVec3(INPUT, "scale", this, kivo::basic::Vec3(1.0f, 1.0f, 1.0f));
    rotation = new SFQuat(INPUT, "rotation", this, kivo::basic::Quat(0.0f, 0.0f, 0.0f, 1.0f));
    center = new SFVec3(INPUT, "center", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    time = new SFTime(INPUT, "time", this, 0.0);
    // The paths keep copies of their points' poses; the time is their key,
    // read once when the point is added, and needs no watch.
    Callback* written = registerCallback(&ControlPoint::poseWritten);
    for (Field* field : {static_cast<Field*>(position), static_cast<Field*>(scale), static_cast<Field*>(rotation),
                         static_cast<Field*>(center)})
        registerCbInput(written, field, nullptr);
}

ControlPoint::~ControlPoint() = default;

std::atomic<std::uint64_t> ControlPoint::s_poseWrites{0};

void ControlPoint::poseWritten(Listener*, CallbackEvent*, void*)
{
    // Told after the value is stored: a path that reads this count before
    // copying the poses either sees the new value or copies again.
    s_poseWrites.fetch_add(1, std::memory_order_acq_rel);
}

void ControlPoint::write()
{
    std::cout << "position Field : ";
    position->write(std::cout);
    std::cout << "\nrotation Field : ";
    rotation->write(std::cout);
    std::cout << "\nscale Field : ";
    scale->write(std::cout);
    std::cout << "\ntime Field : ";
    time->write(std::cout);
    std::cout << std::endl;
}

void ControlPoint::set(kivo::basic::Vec3 p, kivo::basic::Quat r, kivo::basic::Vec3 s)
{
    position->setValue(p);
    rotation->setValue(r);
    scale->setValue(s);
}

AnimationPose ControlPoint::getPose()
{
    AnimationPose pose;
    pose.position = position->getValue();
    pose.rotation = rotation->getValue();
    pose.scale = scale->getValue();
    pose.center = center->getValue();
    return pose;
}

void ControlPoint::setPose(const AnimationPose& pose)
{
    position->setValue(pose.position);
    rotation->setValue(pose.rotation);
    scale->setValue(pose.scale);
    center->setValue(pose.center);
}

void ControlPoint::interpolate(float t, ControlPoint* a, ControlPoint* b)
{
    if (!a || !b)
        return;
    setPose(AnimationPose::interpolate(t, a->getPose(), b->getPose()));
}

void ControlPoint::getMatrix(kivo::basic::Matrix& m)
{
    getPose().getMatrix(m);
}

void ControlPoint::getInverse(kivo::basic::Matrix& m)
{
    getPose().getInverse(m);
}

// ----- AnimationPath

KIVO_REGISTER_TYPE_AS(AnimationPath, Group3D, "animationpath", new AnimationPath)

AnimationPath::AnimationPath(Manager* manager, CallbackThread* thread) : Group3D(manager, thread)
{
    loopMode = new SFInt(INPUT, "loopMode", this, -1);
    ControlPoint::init();
    authorizedTypes.clear();
    authorizedTypes.insert(ControlPoint::getClassType());
    registerCbInput(registerCallback(&AnimationPath::loopModeWritten), loopMode, nullptr);
}

void AnimationPath::loopModeWritten(Listener* listener, CallbackEvent*, void*)
{
    static_cast<AnimationPath*>(static_cast<Node3D*>(listener))->_keysWatch.markStale();
}

AnimationPath::~AnimationPath() = default;

void AnimationPath::write()
{
    std::cout << "loopMode Field : ";
    loopMode->write(std::cout);
    std::cout << std::endl;
}

bool AnimationPath::addChild(boost::intrusive_ptr<Node> child)
{
    if (!child)
        return false;
    ControlPoint* point = dynamic_cast<ControlPoint*>(child.get());
    if (!point || !authorizedType(child->getType()))
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::AnimationPath::addChild : The node added " << child->getName()
                            << " isn't a ControlPoint." << endl;
        return false;
    }
    insert(point->time->getValue(), point);
    return Group3D::addChild(child);
}

void AnimationPath::insert(double time, ControlPoint* point)
{
    if (!point)
        return;
    _points[time] = point;
    _keysWatch.markStale();
}

double AnimationPath::getFirstTime() const
{
    return _points.empty() ? 0.0 : _points.begin()->first;
}

double AnimationPath::getLastTime() const
{
    return _points.empty() ? 0.0 : _points.rbegin()->first;
}

namespace
{

/// The time folded by the loop mode into the path's span.
double foldTime(double time, int mode, double first, double period)
{
    // A path of one point has period 0: every time is that point (the
    // folding below would divide by zero).
    if (period > 0.0)
    {
        if (mode == 0)
        {
            double r = (time - first) / period;
            time = first + period * (r - std::floor(r));
        }
        else if (mode == 1)
        {
            double r = (time - first) / (2.0 * period);
            double f = r - std::floor(r);
            if (f > 0.5)
                f = 1.0 - f;
            time = first + period * 2.0 * f;
        }
        else if (mode == -2)
        {
            double r = (time - first) / period;
            if (r <= 1.0)
                time = first + period * (1.0 - (r - std::floor(r)));
        }
    }
    else
        time = first;
    if (std::isnan(time))
        time = first;
    return time;
}

/// The pose at time from the keys [begin, end) in time order, second the
/// first key not before time: the first key before the path, the last one
/// after it, the earlier of two keys of one time, else between the two
/// keys around time. timeOf and poseOf read a key, whatever holds it.
template <class Iterator, class TimeOf, class PoseOf>
AnimationPose poseAround(double time, Iterator begin, Iterator end, Iterator second, TimeOf timeOf, PoseOf poseOf)
{
    if (second == begin)
        return poseOf(*second);
    const Iterator before = std::prev(second);
    if (second == end || timeOf(*before) == timeOf(*second))
        return poseOf(*before);
    const double t0 = timeOf(*before);
    const float fraction = static_cast<float>(time - t0) / static_cast<float>(timeOf(*second) - t0);
    return AnimationPose::interpolate(fraction, poseOf(*before), poseOf(*second));
}

} // namespace

/// Holds a path's copy of its keys for a lookup, copied again first when
/// it is out of date; not held while another thread holds it.
class AnimationPath::HeldKeys
{
public:
    explicit HeldKeys(const AnimationPath* path) : _path(path), _held(path->holdKeys()) {}
    ~HeldKeys()
    {
        if (_held)
            _path->releaseKeys();
    }
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    explicit operator bool() const { return _held; }

private:
    const AnimationPath* _path;
    bool _held;
};

bool AnimationPath::holdKeys() const
{
    if (_keysBusy.exchange(true, std::memory_order_acquire))
        return false;
    // Read before the poses: a write counted after this copies again.
    const std::uint64_t writes = ControlPoint::poseWrites();
    if (!_keysWatch.takeRefresh(writes != _keysPoseWrites))
        return true;
    _keysPoseWrites = writes;
    _mode = loopMode->getValue();
    if (_points.size() > _keyCapacity)
    {
        // Only when points were added: the frames after allocate nothing.
        _moreKeys.reset(new Key[_points.size()]);
        _keys = _moreKeys.get();
        _keyCapacity = _points.size();
    }
    _keyCount = 0;
    for (const auto& entry : _points)
    {
        Key& key = _keys[_keyCount++];
        key.time = entry.first;
        key.pose = entry.second->getPose();
    }
    return true;
}

bool AnimationPath::lookUpHeld(double time, AnimationPose& out) const
{
    if (_keyCount == 0)
        return false;
    const Key* begin = _keys;
    const Key* end = begin + _keyCount;
    const double first = begin->time;
    time = foldTime(time, _mode, first, end[-1].time - first);
    const Key* second =
        std::lower_bound(begin, end, time, [](const Key& key, double value) { return key.time < value; });
    out = poseAround(
        time, begin, end, second, [](const Key& key) { return key.time; },
        [](const Key& key) -> const AnimationPose& { return key.pose; });
    return true;
}

bool AnimationPath::lookUpLive(double time, AnimationPose& out) const
{
    if (_points.empty())
        return false;
    const double first = getFirstTime();
    time = foldTime(time, loopMode->getValue(), first, getPeriod());
    out = poseAround(
        time, _points.begin(), _points.end(), _points.lower_bound(time),
        [](const TimeControlPointMap::value_type& entry) { return entry.first; },
        [](const TimeControlPointMap::value_type& entry) { return entry.second->getPose(); });
    return true;
}

bool AnimationPath::getInterpolatedPose(double time, AnimationPose& out) const
{
    HeldKeys held(this);
    // Another thread holding the copy, the points themselves answer.
    return held ? lookUpHeld(time, out) : lookUpLive(time, out);
}

AnimationPath::Play AnimationPath::playAt(double time, AnimationPose& out) const
{
    HeldKeys held(this);
    const int mode = held ? _mode : loopMode->getValue();
    const double period = !held ? getPeriod() : _keyCount ? _keys[_keyCount - 1].time - _keys[0].time : 0.0;
    // The once modes end at the period, without a last lookup.
    if (period <= time && (mode == -1 || mode == -2))
        return Play::kEnded;
    const bool posed = held ? lookUpHeld(time, out) : lookUpLive(time, out);
    return posed ? Play::kPosed : Play::kNoPose;
}

bool AnimationPath::getInterpolatedControlPoint(double time, ControlPoint* out) const
{
    AnimationPose pose;
    if (!getInterpolatedPose(time, pose))
        return false;
    if (out)
        out->setPose(pose);
    return true;
}

bool AnimationPath::getMatrix(double time, kivo::basic::Matrix& m) const
{
    AnimationPose pose;
    if (!getInterpolatedPose(time, pose))
        return false;
    pose.getMatrix(m);
    return true;
}

bool AnimationPath::getInverse(double time, kivo::basic::Matrix& m) const
{
    AnimationPose pose;
    if (!getInterpolatedPose(time, pose))
        return false;
    pose.getInverse(m);
    return true;
}

// ----- Animation

KIVO_REGISTER_TYPE_AS(Animation, Transform, "animation", new Animation)

Animation::Animation(Manager* manager, CallbackThread* thread)
    : Transform(manager, thread), _timeMultiplier(1.0), _firstTime(kNotStarted), _latestTime(0.0), _paused(true),
      _useInverseMatrix(false), _pauseTime(0.0), _modeCallback(nullptr)
{
    // Updated every frame while playing, from members and transform lines
    // of its own (readAheadLines).
    detail::UpdateReadAhead::whenChanged(*this, &Animation::readAheadLines);
    finished = new SFBool(INPUT, "finished", this, true);
    startAnim = new SFTrigger(INPUT, "startAnim", this);
    index = new SFInt(INPUT, "index", this, 0);
    blocked = new SFBool(INPUT, "blocked", this, false);
    registerCbInput(registerCallback(&Animation::startCallback), startAnim, nullptr);
    registerCbInput(registerCallback(&Animation::indexCallback), index, nullptr);
    registerCbInput(registerCallback(&Animation::blockedWritten), blocked, nullptr);
    _modeCallback = registerCallback(&Animation::modeCallback);
    _centerBit = detail::Announcements::announceBit(*this, center);
    _translationBit = detail::Announcements::announceBit(*this, translation);
    _rotationBit = detail::Announcements::announceBit(*this, rotation);
    _scaleBit = detail::Announcements::announceBit(*this, scale);
    // Each field needs a bit of its own, other than the one the update's
    // request notes (bit 30, which fields watched past the thirtieth share).
    const std::uint32_t bits[] = {_centerBit, _translationBit, _rotationBit, _scaleBit};
    const std::uint32_t shared = std::uint32_t(1) << 30;
    _skipsWrites = true;
    for (std::uint32_t bit : bits)
        _skipsWrites = _skipsWrites && bit && (bit & (bit - 1)) == 0 && bit != shared;
    // The animation step runs every frame, not only after a field change.
    requestUpdate();
}

Animation::~Animation()
{
    bindMode(_activePath.get(), false);
}

void Animation::bindMode(AnimationPath* path, bool bind)
{
    if (!path || !_modeCallback)
        return;
    if (bind)
    {
        if (!_modeCallback->isManaged(path->loopMode))
            registerCbInput(_modeCallback, path->loopMode, nullptr);
    }
    else if (_modeCallback->isManaged(path->loopMode))
        unregisterCbInput(_modeCallback, path->loopMode);
}

void Animation::start()
{
    _firstTime = kNotStarted;
    _pauseTime = _latestTime;
    finished->setValue(false);
    setPause(false);
}

void Animation::stop()
{
    _firstTime = kNotStarted;
    _pauseTime = _latestTime;
    finished->setValue(true);
}

void Animation::reset()
{
    _firstTime = kNotStarted;
    _pauseTime = _latestTime;
}

void Animation::setPause(bool pause)
{
    if (pause == _paused)
        return;
    _paused = pause;
    const double t = _latestTime;
    if (pause)
        _pauseTime = t;
    else if (_firstTime != kNotStarted)
        // The start moves forward by the time spent paused.
        _firstTime = t - _pauseTime + _firstTime;
}

void Animation::setActiveAnimationPath(AnimationPath* path)
{
    if (path == _activePath.get())
        return;
    bindMode(_activePath.get(), false);
    _activePath = path;
    bindMode(path, true);
}

void Animation::setActiveAnimationPath(std::string name)
{
    boost::intrusive_ptr<Node> child = getChild(name);
    if (!child || !child->getType()->isSubClassOf(AnimationPath::getClassType()))
        return;
    setActiveAnimationPath(static_cast<AnimationPath*>(child.get()));
}

void Animation::loadActiveAnimationPath()
{
    bindMode(_activePath.get(), false);
    const int position = index->getValue();
    boost::intrusive_ptr<Node> child = position >= 0 ? getChild(position) : nullptr;
    AnimationPath* path = dynamic_cast<AnimationPath*>(child.get());
    if (!path)
    {
        kivoLog::log(NOTICE) << "kivo::display::viz3D::Animation::loadActiveAnimationPath : " << getName()
                             << "The child of index " << position << " isn't  an AnimationPath or doesn't exist. "
                             << endl;
        return;
    }
    _activePath = path;
    bindMode(path, true);
}

namespace
{

bool isAnimationPathNode(osg::Node* node)
{
    return dynamic_cast<AnimationPath*>(Node3D::getKIVONode(node)) != nullptr;
}

} // namespace

bool Animation::addChildOSG(osg::Node* node)
{
    return !isAnimationPathNode(node) && Transform::addChildOSG(node);
}

bool Animation::removeChildOSG(osg::Node* node)
{
    return !isAnimationPathNode(node) && Transform::removeChildOSG(node);
}

void Animation::addViewport3D(Viewport3D* viewport)
{
    if (!hasViewport())
        loadActiveAnimationPath();
    viewport->addAnimation(this);
    Transform::addViewport3D(viewport);
    std::unique_ptr<Path> path(viewport->findPathFromNode(this));
    if (path)
        _localToWorld = osg::Matrixf(Node3D::getOSGMatrix(*path));
    requestUpdate();
}

void Animation::removeViewport3D(Viewport3D* viewport)
{
    viewport->removeAnimation(this);
    Transform::removeViewport3D(viewport);
}

osg::Vec3f Animation::eyeOf(Viewport3D* viewport)
{
    osg::Vec3d eye = viewport->getCamera()->getInverseViewMatrix().getTrans();
    return osg::Vec3f(static_cast<float>(eye.x()), static_cast<float>(eye.y()), static_cast<float>(eye.z()));
}

void Animation::targetsOf(const AnimationPose& pose, kivo::basic::Vec3& c, kivo::basic::Vec3& t, kivo::basic::Quat& r,
                          kivo::basic::Vec3& s) const
{
    if (!_useInverseMatrix)
    {
        c = pose.center;
        t = pose.position;
        r = pose.rotation;
        s = pose.scale;
        return;
    }
    kivo::basic::Matrix inverse;
    pose.getInverse(inverse);
    c = -pose.center;
    t = inverse.getTrans();
    r = pose.rotation.inverse();
    s = kivo::basic::Vec3(1.0f / pose.scale[0], 1.0f / pose.scale[1], 1.0f / pose.scale[2]);
}

void Animation::applyPose(const AnimationPose& pose)
{
    kivo::basic::Vec3 c, t, s;
    kivo::basic::Quat r;
    targetsOf(pose, c, t, r, s);
    center->setValue(c);
    translation->setValue(t);
    rotation->setValue(r);
    scale->setValue(s);
}

void Animation::applyPoseInUpdate(const AnimationPose& pose)
{
    kivo::basic::Vec3 c, t, s;
    kivo::basic::Quat r;
    targetsOf(pose, c, t, r, s);
    std::uint32_t written = 0;
    auto put = [this, &written](auto* field, const auto& value, auto& last, std::uint32_t bit)
    {
        // Unannounced since the last update wrote it, the field holds what
        // was written then: the same value again would change nothing.
        if ((_writtenBits & bit) && last == value)
            return;
        field->setValue(value);
        last = value;
        _writtenBits |= bit;
        written |= bit;
    };
    put(center, c, _writtenCenter, _centerBit);
    put(translation, t, _writtenTranslation, _translationBit);
    put(rotation, r, _writtenRotation, _rotationBit);
    put(scale, s, _writtenScale, _scaleBit);
    // The transform's update, after this, takes what was written now.
    detail::Announcements::noteAnnounced(*this, written);
}

bool Animation::blockedNow()
{
    if (_blockedWatch.takeRefresh(_blockedRouted))
    {
        database::detail::FieldMonitorGuard hold(blocked);
        _blockedRouted = blocked->getSource() != nullptr;
        _blocked = blocked->getValue();
    }
    return _blocked;
}

void Animation::readAheadLines(const Node3D& node)
{
    const Animation& self = static_cast<const Animation&>(node);
    // The members every update reads, and the transform's that its update
    // reads and writes (its matrix's last row, the applied translation, the
    // pivot), which end at the transform's field pointers.
    __builtin_prefetch(&self._activePath);
    __builtin_prefetch(&self._writtenRotation);
    const char* transformEnd = reinterpret_cast<const char*>(&self.translation);
    __builtin_prefetch(transformEnd);
    __builtin_prefetch(transformEnd - 64);
    __builtin_prefetch(transformEnd - 128);
}

void Animation::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    // The translation field's lines, read below beyond the node's own, are
    // asked for first: their misses overlap the work before the write.
    // Without it a frame of 10,000 animation paths took a fifth longer or
    // more (bench/scenekinds.cpp, BM_AnimationPaths/10000).
    database::detail::prefetchField(translation);
    // Runs again next frame whatever happens here; announcing no field, so
    // that update holds and reads only the fields written meanwhile.
    if (_skipsWrites)
        detail::Announcements::requestUpdateAnnouncingNoField(*this);
    else
        detail::Announcements::requestUpdate(*this);
    // A field that announced a change (a write from elsewhere, or one of the
    // last update's own) may no longer hold what the last update wrote.
    _writtenBits &= ~detail::Announcements::announcedAmong(*this, _writtenBits);
    const double t = nv && nv->getFrameStamp() ? nv->getFrameStamp()->getReferenceTime() : 0.0;
    _latestTime = t;
    if (AnimationPath* path = _activePath.get())
    {
        if (_firstTime == kNotStarted)
            _firstTime = t;
        if (blockedNow() && hasViewport() && node)
        {
            osg::BoundingSphere sphere = node->getBound();
            sphere.center() = sphere.center() * _localToWorld;
            setPause(sphere.contains(eyeOf(*getViewport3DSET().begin())));
        }
        if (!_paused)
        {
            const double tau = (_latestTime - _firstTime) * _timeMultiplier;
            AnimationPose pose;
            switch (path->playAt(tau, pose))
            {
            case AnimationPath::Play::kEnded:
                setPause(true);
                finished->setValue(true);
                break;
            case AnimationPath::Play::kPosed:
                if (_skipsWrites)
                    applyPoseInUpdate(pose);
                else
                    applyPose(pose);
                break;
            case AnimationPath::Play::kNoPose:
                break;
            }
        }
    }
    Transform::osgUpdateNodeCallback(node, nv);
}

void Animation::startCallback(Listener* listener, CallbackEvent*, void*)
{
    static_cast<Animation*>(static_cast<Node3D*>(listener))->start();
}

void Animation::indexCallback(Listener* listener, CallbackEvent*, void*)
{
    static_cast<Animation*>(static_cast<Node3D*>(listener))->loadActiveAnimationPath();
}

void Animation::blockedWritten(Listener* listener, CallbackEvent*, void*)
{
    static_cast<Animation*>(static_cast<Node3D*>(listener))->_blockedWatch.markStale();
}

void Animation::modeCallback(Listener* listener, CallbackEvent*, void*)
{
    Animation* self = static_cast<Animation*>(static_cast<Node3D*>(listener));
    AnimationPath* path = self->_activePath.get();
    if (!path)
        return;
    const int mode = path->loopMode->getValue();
    // Turning round mid-course: elapsed time tau becomes period - tau, so
    // the reversed course goes on from the pose reached.
    if (mode == -1 || mode == -2)
        self->_firstTime = 2.0 * self->_latestTime - path->getPeriod() - self->_firstTime;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
