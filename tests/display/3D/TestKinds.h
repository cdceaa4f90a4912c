// Display node kinds made for the tests: a spy that records its updates
// and enters a viewport list, a transform, a coloured box, providers of
// handlers and manipulators, and a node that fails inside a frame.
#ifndef KIVO_TESTS_DISPLAY3D_TESTKINDS_H
#define KIVO_TESTS_DISPLAY3D_TESTKINDS_H

#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/Node3D>
#include <kivo/display/3D/handlers/Providers>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Geode>
#include <osg/MatrixTransform>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kivo
{
namespace test
{

/// Counts its updates, remembers the last copied value and the thread, and
/// lists itself as a viewport's light (the way light kinds do).
class SpyNode : public kivo::display::viz3D::Node3D
{
    KIVO_DECLARE_TYPE()

public:
    SpyNode();
    void addViewport3D(kivo::display::viz3D::Viewport3D* viewport) override;
    void removeViewport3D(kivo::display::viz3D::Viewport3D* viewport) override;

    kivo::database::SFFloat* value;
    kivo::database::SFFloat* other;
    std::atomic<int> updates{0};
    std::atomic<int> valueCopies{0};
    std::atomic<int> otherCopies{0};
    float copied = 0.0f;
    std::thread::id updateThread;

protected:
    void osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv) override;
};

/// A transform: its translation becomes an osg::MatrixTransform's matrix.
class TestTransform : public kivo::display::viz3D::Group3D
{
    KIVO_DECLARE_TYPE()

public:
    TestTransform();
    void applyLocalTransform(osg::Matrixf& matrix) override;

    kivo::database::SFVec3* translation;

protected:
    void osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv) override;
};

/// An unlit box of a given colour, size 1, at the origin.
class BoxNode : public kivo::display::viz3D::Node3D
{
    KIVO_DECLARE_TYPE()

public:
    BoxNode();
    static osg::Geode* makeBox(const osg::Vec4& colour, float size,
                               const osg::Vec3& centre = osg::Vec3(0.0f, 0.0f, 0.0f));
};

/// A node whose update throws through a FATAL line once armed.
class FatalNode : public kivo::display::viz3D::Node3D
{
    KIVO_DECLARE_TYPE()

public:
    FatalNode();
    kivo::database::SFBool* explode;

protected:
    void osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv) override;
};

/// Hands a handler to the viewport's eventHandlers field.
class HandlerNode : public kivo::database::Node, public kivo::display::viz3D::EventHandlerProvider
{
    KIVO_DECLARE_TYPE()

public:
    HandlerNode(osgGA::GUIEventHandler* handler = nullptr) : _handler(handler) {}
    osgGA::GUIEventHandler* getEventHandler() override { return _handler.get(); }

private:
    osg::ref_ptr<osgGA::GUIEventHandler> _handler;
};

/// Hands a manipulator to the viewport's manipulators field.
class ManipulatorNode : public kivo::database::Node, public kivo::display::viz3D::ManipulatorProvider
{
    KIVO_DECLARE_TYPE()

public:
    ManipulatorNode(osgGA::CameraManipulator* manipulator = nullptr, std::string alias = std::string())
        : _manipulator(manipulator), _alias(std::move(alias))
    {
    }
    osgGA::CameraManipulator* getMatrixManipulator() override { return _manipulator.get(); }
    std::string getManipulatorAlias() const override { return _alias; }

private:
    osg::ref_ptr<osgGA::CameraManipulator> _manipulator;
    std::string _alias;
};

/// Records the events it sees; answers "handled" for the event types in
/// its mask.
class SpyHandler : public osgGA::GUIEventHandler
{
public:
    explicit SpyHandler(std::string name, unsigned int takes = 0) : _name(std::move(name)), _takes(takes) {}
    bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa) override;
    using osgGA::GUIEventHandler::handle;

    struct Seen
    {
        int type;
        int key;
        float x, y;
        bool viewportAdapter;
    };
    std::vector<Seen> seen() const;
    int count(int type) const;
    const std::string& name() const { return _name; }

private:
    std::string _name;
    unsigned int _takes;
    mutable std::mutex _mutex;
    std::vector<Seen> _seen;
};

void registerTestKinds();

} // namespace test
} // namespace kivo

#endif
