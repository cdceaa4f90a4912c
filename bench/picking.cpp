// Picking and proximity costs. A pick through the pick handler on a scene
// of 10,000 display nodes (100,000 triangles, under 100 touch sensors) is
// set against osgUtil::LineSegmentIntersector alone on the same scene
// graph and the same rays. Proximity: the per-frame eye test of 1,000
// sensors, counted per sensor. No display is needed.
#include <kivo/database/Inits>
#include <kivo/display/3D/handlers/AnimationUpdateHandler>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/handlers/PickHandler>
#include <kivo/display/3D/nodes/ProximitySensor>
#include <kivo/display/3D/nodes/TouchSensor>
#include <kivo/display/3D/viewer/Viewport3D>

#include <benchmark/benchmark.h>

#include <osg/Geode>
#include <osg/Geometry>
#include <osgUtil/IntersectionVisitor>
#include <osgUtil/LineSegmentIntersector>

#include <vector>

using namespace kivo::database;
using namespace kivo::display::viz3D;
using boost::intrusive_ptr;
typedef osgGA::GUIEventAdapter EA;

namespace
{

// One touch sensor per row with 100 nodes under it: 100 x 100 x 10 gives the 100,000 triangles.
constexpr int kRows = 100;
constexpr int kColumns = 100;
constexpr int kTrianglesPerNode = 10;

/// Ten triangles in a strip filling the cell at (x, y) of the plane z = -50.
osg::Geode* cell(float x, float y)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    // A strip of n triangles takes n + 2 vertices, so 12 here.
    for (int i = 0; i < kTrianglesPerNode + 2; ++i)
    {
        // The integer division i / 2 gives both vertices of a pair the same x. Pairs 0 to 5 run
        // from x - 0.45 to x + 0.45, which leaves a gap of 0.1 between neighbouring cells.
        float along = x - 0.45f + 0.9f * static_cast<float>(i / 2) / (kTrianglesPerNode / 2);
        vertices->push_back(osg::Vec3(along, y + (i % 2 ? 0.45f : -0.45f), -50.0f));
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLE_STRIP, 0, static_cast<int>(vertices->size())));
    // Returned with no reference held, so the caller must store it in something that takes one. A
    // ref_ptr here would delete the geode on return.
    osg::Geode* geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    return geode;
}

struct PickScene
{
    PickScene() : viewport(new Viewport3D)
    {
        kivo::database::inits();
        kivo::display::viz3D::inits();
        for (int row = 0; row < kRows; ++row)
        {
            intrusive_ptr<TouchSensor> sensor(new TouchSensor);
            for (int column = 0; column < kColumns; ++column)
            {
                intrusive_ptr<Node3D> node(new Node3D);
                // Centres the grid on the view axis: columns 0 to 99 lie at x = -50 to 49, and
                // rows likewise in y.
                node->setOsgNode(cell(static_cast<float>(column - kColumns / 2), static_cast<float>(row - kRows / 2)));
                sensor->addChild(node);
            }
            viewport->addChild(sensor);
        }
        osg::Camera* camera = viewport->getCamera();
        // With 90 degrees and a square aspect, the view at distance 50 reaches 50 units to each
        // side, which is about the extent of the grid.
        camera->setProjectionMatrixAsPerspective(90.0, 1.0, 1.0, 1000.0);
        camera->setViewMatrix(osg::Matrixd::identity());
        // An 8 x 8 grid of points from -0.9 to 0.85, which meet the plane at -45, -32.5, -20 and
        // so on up to 42.5. Whole values fall on cell centres and halves in the gaps, so 16 of the
        // 64 rays aim at a cell and the others pass between cells.
        for (int i = 0; i < 64; ++i)
            points.push_back(osg::Vec2((i % 8) / 4.0f - 0.9f, (i / 8) / 4.0f - 0.9f));
    }

    intrusive_ptr<Viewport3D> viewport;
    std::vector<osg::Vec2> points;
};

// Built on first use and never deleted, so both pick benchmarks share one scene and nothing is
// torn down at exit.
PickScene& scene()
{
    static PickScene* instance = new PickScene;
    return *instance;
}

void BM_PickHandlerFrame(benchmark::State& state)
{
    PickScene& s = scene();
    osg::ref_ptr<PickHandler> handler = new PickHandler(0.0f);
    osg::ref_ptr<EA> ea = new EA;
    ea->setEventType(EA::FRAME);
    // With this range the normalized position equals the value set, so the points serve unchanged
    // here and in the intersector benchmark.
    ea->setInputRange(-1.0f, -1.0f, 1.0f, 1.0f);
    // Without this the y axis could be taken as pointing down, and the rays would no longer match
    // those of the peer.
    ea->setMouseYOrientation(EA::Y_INCREASING_UPWARDS);
    std::size_t i = 0;
    int rolled = 0;
    for (auto _ : state)
    {
        const osg::Vec2& p = s.points[i++ % s.points.size()];
        ea->setX(p.x());
        ea->setY(p.y());
        handler->handle(*ea, *s.viewport);
        // Counting the sensors found shows that the picks reach the scene; a run without one is
        // reported as an error.
        rolled += handler->getRolledSensor() ? 1 : 0;
    }
    if (rolled == 0)
        state.SkipWithError("no pick hit a sensor");
}
BENCHMARK(BM_PickHandlerFrame)->Unit(benchmark::kMicrosecond);

void BM_LineSegmentIntersectorAlone(benchmark::State& state)
{
    PickScene& s = scene();
    osg::Camera* camera = s.viewport->getCamera();
    // OSG multiplies row vectors from the left, so view comes before projection, and the inverse
    // takes normalized coordinates back to the world.
    osg::Matrixd toWorld = osg::Matrixd::inverse(camera->getViewMatrix() * camera->getProjectionMatrix());
    std::size_t i = 0;
    int hits = 0;
    for (auto _ : state)
    {
        const osg::Vec2& p = s.points[i++ % s.points.size()];
        // Depth -1 is the near plane and 1 the far plane. The point (0.1, 0.1) gives a segment
        // from (0.1, 0.1, -1) to (100, 100, -1000), which crosses the cells at (5, 5, -50). The
        // intersector collects its hits, so each ray gets a new one.
        osg::ref_ptr<osgUtil::LineSegmentIntersector> intersector = new osgUtil::LineSegmentIntersector(
            osg::Vec3d(p.x(), p.y(), -1.0) * toWorld, osg::Vec3d(p.x(), p.y(), 1.0) * toWorld);
        osgUtil::IntersectionVisitor visitor(intersector.get());
        s.viewport->getSceneDataGroup()->accept(visitor);
        hits += intersector->containsIntersections() ? 1 : 0;
    }
    if (hits == 0)
        state.SkipWithError("no ray hit");
}
BENCHMARK(BM_LineSegmentIntersectorAlone)->Unit(benchmark::kMicrosecond);

struct ProximityScene
{
    ProximityScene() : viewport(new Viewport3D)
    {
        kivo::database::inits();
        kivo::display::viz3D::inits();
        for (int i = 0; i < 1000; ++i)
        {
            intrusive_ptr<ProximitySensor> sensor(new ProximitySensor);
            // Ten sensors across and 100 up, one unit apart: sensor 237 sits at (7, 23, 0).
            sensor->center->setValue(kivo::basic::Vec3(static_cast<float>(i % 10), static_cast<float>(i / 10), 0.0f));
            // Larger than half the diagonal of a grid square, 0.71, so neighbouring spheres
            // overlap and leave no hole between them.
            sensor->radius->setValue(0.75f);
            sensors.push_back(sensor);
            viewport->addChild(sensor);
        }
    }
    intrusive_ptr<Viewport3D> viewport;
    std::vector<intrusive_ptr<ProximitySensor>> sensors;
};

ProximityScene& proximity()
{
    static ProximityScene* instance = new ProximityScene;
    return *instance;
}

/// The eye test alone, the eye walking so that sensors flip in and out.
void BM_ProximityTestPerSensor(benchmark::State& state)
{
    ProximityScene& s = proximity();
    float step = 0.0f;
    for (auto _ : state)
    {
        kivo::basic::Vec3 eye(step, step * 10.0f, 0.0f);
        // The eye goes from (0, 0) to (9.25, 92.5) in 26 positions, then starts again, so it stays
        // close to the grid.
        step = step > 9.0f ? 0.0f : step + 0.37f;
        for (auto& sensor : s.sensors)
            sensor->contains(eye);
    }
    // One item is one sensor tested, which makes the item rate a cost per sensor.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.sensors.size()));
}
BENCHMARK(BM_ProximityTestPerSensor)->Unit(benchmark::kMicrosecond);

/// The whole FRAME of the animation handler: transform pass, then the test.
void BM_ProximityFramePerSensor(benchmark::State& state)
{
    ProximityScene& s = proximity();
    osg::ref_ptr<AnimationUpdateHandler> handler = new AnimationUpdateHandler(s.viewport.get());
    osg::ref_ptr<EA> frame = new EA;
    frame->setEventType(EA::FRAME);
    float step = 0.0f;
    for (auto _ : state)
    {
        // The view matrix is the inverse of the eye's placement, so the negative offsets put the
        // eye at (step, 10 * step, 0), the same walk as in the test above.
        s.viewport->getCamera()->setViewMatrix(osg::Matrixd::translate(-step, -step * 10.0f, 0.0));
        step = step > 9.0f ? 0.0f : step + 0.37f;
        // Uses the same sensors as the test alone, so the difference between the two figures is
        // what the handler adds around it.
        handler->handle(*frame, *s.viewport);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.sensors.size()));
}
BENCHMARK(BM_ProximityFramePerSensor)->Unit(benchmark::kMicrosecond);

} // namespace
