// The fly manipulator's frame with its collision test, against the
// scene graph's line-segment intersection alone on the same scene: a
// station of 10,000 boxes with the camera flying down a free corridor.
#include <kivo/database/Inits>
#include <kivo/display/3D/manipulators/FlyManipulator>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Geode>
#include <osg/MatrixTransform>
#include <osg/ShapeDrawable>
#include <osgUtil/IntersectionVisitor>
#include <osgUtil/LineSegmentIntersector>

#include <benchmark/benchmark.h>

using namespace kivo::display::viz3D;
// Times one frame event of the fly manipulator and, separately, one bare segment intersection,
// both over the grid that station() builds. The first benchmark feeds the manipulator synthetic
// events: a right button press, a frame and an Up key press, then nothing but frames in the timed
// loop. The second sends a visitor through the graph with no viewport or manipulator.
typedef osgGA::GUIEventAdapter EA;

namespace
{

/// 20 x 25 x 20 boxes, 3 units apart, none on the Z axis.
osg::ref_ptr<osg::Group> station()
{
    osg::ref_ptr<osg::Geode> box = new osg::Geode;
    box->addDrawable(new osg::ShapeDrawable(new osg::Box(osg::Vec3(), 1.0f)));
    osg::ref_ptr<osg::Group> root = new osg::Group;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 25; ++j)
            for (int k = 0; k < 20; ++k)
            {
                // Centres nearest the Z axis have x and y of plus or minus 1.5: i = 10 gives 1.5,
                // i = 9 gives -1.5. Boxes reach 0.5 from their centre, which leaves a corridor
                // from -1 to 1.
                osg::ref_ptr<osg::MatrixTransform> place = new osg::MatrixTransform(
                    osg::Matrixd::translate((i - 10) * 3.0 + 1.5, (j - 12) * 3.0 + 1.5, (k - 10) * 3.0 + 1.5));
                place->addChild(box.get());
                root->addChild(place.get());
            }
    return root;
}

osg::ref_ptr<EA> event(EA::EventType type)
{
    osg::ref_ptr<EA> ea = new EA;
    ea->setEventType(type);
    return ea;
}

void BM_FlyFrameWithCollision(benchmark::State& state)
{
    kivo::database::inits();
    inits();
    boost::intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    viewport->getSceneRoot()->addChild(station().get());
    osg::ref_ptr<FlyManipulator> fly = new FlyManipulator;
    fly->setSpeed(1e-7); // stays inside the corridor however long it runs
    osg::ref_ptr<EA> frame = event(EA::FRAME);
    osg::ref_ptr<EA> right = event(EA::PUSH);
    right->setButtonMask(EA::RIGHT_MOUSE_BUTTON);
    fly->handle(*right, *viewport);
    fly->handle(*frame, *viewport);
    osg::ref_ptr<EA> up = event(EA::KEYDOWN);
    up->setKey(EA::KEY_Up);
    // No KEYUP follows, so as far as the events tell, the key stays down through every timed
    // frame.
    fly->handle(*up, *viewport);
    for (auto _ : state)
        benchmark::DoNotOptimize(fly->handle(*frame, *viewport));
    // Without movement the loop would have timed an idle manipulator, so the run is reported as an
    // error.
    if (fly->getEye().z() >= 0.0)
        state.SkipWithError("the camera did not move");
}
BENCHMARK(BM_FlyFrameWithCollision)->Unit(benchmark::kMicrosecond);

void BM_LineSegmentIntersectorAlone(benchmark::State& state)
{
    osg::ref_ptr<osg::Group> scene = station();
    const osg::Vec3d start(0.0, 0.0, 0.0);
    const osg::Vec3d end(0.0, 0.0, -1e-7);
    for (auto _ : state)
    {
        // Hits collect in the intersector, so each pass starts with a new one and its setup counts
        // in the time.
        osg::ref_ptr<osgUtil::LineSegmentIntersector> intersector =
            new osgUtil::LineSegmentIntersector(osgUtil::Intersector::MODEL, start, end);
        osgUtil::IntersectionVisitor visitor(intersector.get());
        scene->accept(visitor);
        benchmark::DoNotOptimize(intersector->containsIntersections());
    }
}
BENCHMARK(BM_LineSegmentIntersectorAlone)->Unit(benchmark::kMicrosecond);

} // namespace
