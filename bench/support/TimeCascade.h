// The chains of the time cascade, shared by the scene kinds bench and its
// callgrind driver: each a time engine on a common clock, routed through a
// converter and a vector interpolator into a transform's translation.
#ifndef KIVO_BENCH_SUPPORT_TIMECASCADE_H
#define KIVO_BENCH_SUPPORT_TIMECASCADE_H 1

#include <kivo/database/core/Type>
#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Interpolators>
#include <kivo/database/engines/TimeEngine>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/Transform>

#include <boost/intrusive_ptr.hpp>

#include <vector>

namespace bench
{

/// Where every chain's interpolator goes from and to.
const kivo::basic::Vec3 kCascadeFrom(0.0f, 0.0f, 0.0f);
const kivo::basic::Vec3 kCascadeTo(10.0f, 5.0f, -2.0f);

struct TimeCascade
{
    /// count chains under root; typed makes the time engines and the
    /// transforms through their types, as the loader makes those of a scene
    /// (each then shares one block with its fields and callbacks), else by
    /// new.
    explicit TimeCascade(int count, bool typed = true)
        : clock(new kivo::database::SFTime(kivo::database::OUTPUT, "clock", nullptr, 0.0)),
          root(new kivo::display::viz3D::Group3D)
    {
        using namespace kivo::database;
        using boost::intrusive_ptr;
        using kivo::display::viz3D::Transform;
        engines.reserve(3 * static_cast<std::size_t>(count));
        transforms.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            intrusive_ptr<Engine> time(typed ? createInstanceAs<TimeEngine>(TimeEngine::getClassType())
                                             : new TimeEngine);
            time->getField(INPUT, "timeSource")->connectSameType(clock.get(), true);
            intrusive_ptr<Engine> convert(ConverterFactory::create(SFTime::getClassType(), SFFloat::getClassType()));
            convert->getField(INPUT, "in")->connectSameType(time->getField(OUTPUT, "timeOut").get(), true);
            intrusive_ptr<Engine> interpolator(Interpolator::createInstance(SFVec3::getClassType()));
            static_cast<SFVec3*>(interpolator->getField(INPUT, "prev").get())->setValue(kCascadeFrom);
            static_cast<SFVec3*>(interpolator->getField(INPUT, "next").get())->setValue(kCascadeTo);
            interpolator->getField(INPUT, "alpha")->connectSameType(convert->getField(OUTPUT, "out").get(), true);
            intrusive_ptr<Transform> transform(typed ? createInstanceAs<Transform>(Transform::getClassType())
                                                     : new Transform);
            transform->translation->connectSameType(interpolator->getField(OUTPUT, "out").get(), true);
            root->addChild(transform);
            transforms.push_back(transform.get());
            engines.push_back(time);
            engines.push_back(convert);
            engines.push_back(interpolator);
        }
    }
    // The clock lets go of all its routes at once: the time engines, each
    // leaving it on its own, would search its list of routes one by one.
    ~TimeCascade() { clock->disconnectChildren(); }
    TimeCascade(const TimeCascade&) = delete;
    TimeCascade& operator=(const TimeCascade&) = delete;

    boost::intrusive_ptr<kivo::database::SFTime> clock;
    boost::intrusive_ptr<kivo::display::viz3D::Group3D> root;
    /// Each chain's time engine, converter and interpolator, in that order.
    std::vector<boost::intrusive_ptr<kivo::database::Engine>> engines;
    std::vector<kivo::display::viz3D::Transform*> transforms;
};

} // namespace bench

#endif
