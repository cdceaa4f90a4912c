// Draws a scene offscreen and writes the picture as PNG.
//
//   display3d_snapshot OUT.png [SCENE.xml] [FRAMES]
//
// Without a scene file it draws a built-in one (lit spheres and a box under
// a viewpoint). A scene without a viewport gets the default one. Needs an X
// display: run it under `xvfb-run -a` where there is none.
#include <kivo/database/Inits>
#include <kivo/database/loader/Loader>
#include <kivo/display/3D/viewer/FrameCapture>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Geode>
#include <osg/Material>
#include <osg/ShapeDrawable>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

using namespace kivo::database;
using namespace kivo::display::viz3D;

namespace
{

/// A display node showing a fixed piece of geometry.
boost::intrusive_ptr<Node3D> shape(osg::Shape* geometry, const osg::Vec4& colour)
{
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(new osg::ShapeDrawable(geometry));
    osg::ref_ptr<osg::Material> material = new osg::Material;
    material->setDiffuse(osg::Material::FRONT_AND_BACK, colour);
    material->setAmbient(osg::Material::FRONT_AND_BACK, colour * 0.3f);
    geode->getOrCreateStateSet()->setAttributeAndModes(material.get());
    boost::intrusive_ptr<Node3D> node(new Node3D);
    node->setOsgNode(geode.get());
    return node;
}

boost::intrusive_ptr<Node> builtInScene()
{
    boost::intrusive_ptr<Group3D> scene(new Group3D);
    scene->addChild(shape(new osg::Sphere(osg::Vec3(-1.2f, 0.0f, 0.0f), 1.0f), osg::Vec4(1.0f, 0.3f, 0.2f, 1.0f)));
    scene->addChild(shape(new osg::Sphere(osg::Vec3(1.2f, 0.0f, 0.0f), 1.0f), osg::Vec4(0.2f, 0.5f, 1.0f, 1.0f)));
    scene->addChild(
        shape(new osg::Box(osg::Vec3(0.0f, 0.0f, -1.1f), 5.0f, 3.0f, 0.2f), osg::Vec4(0.8f, 0.8f, 0.8f, 1.0f)));
    return scene;
}

} // namespace

int main(int argc, char** argv)
{
    const char* const usage = "usage: %s OUT.png [SCENE.xml] [FRAMES]\n"
                              "Draws SCENE.xml (or a scene of its own) for FRAMES frames (3) and writes\n"
                              "the picture to OUT.png.\n";
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        std::printf(usage, argv[0]);
        return 0;
    }
    // No file name starts with '-' here: such an argument is an option
    // mistyped, not a picture to write.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] != '\0')
        {
            std::fprintf(stderr, "%s: unknown option %s\n%s: see %s --help\n", argv[0], argv[i], argv[0], argv[0]);
            return 2;
        }
    if (argc < 2)
    {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    kivo::database::inits();
    kivo::display::viz3D::inits();

    boost::intrusive_ptr<Node> root;
    boost::intrusive_ptr<Loader> loader;
    if (argc > 2)
    {
        loader = new Loader(argv[2], nullptr);
        root = loader->read(true);
        if (!root)
        {
            std::fprintf(stderr, "%s: cannot read the scene %s\n", argv[0], argv[2]);
            return 1;
        }
    }
    else
        root = builtInScene();
    int frames = argc > 3 ? std::atoi(argv[3]) : 3;
    if (frames < 1 || frames > 10000)
        frames = 3;

    boost::intrusive_ptr<Viewport3D> viewport(dynamic_cast<Viewport3D*>(root.get()));
    if (!viewport)
    {
        viewport = Viewport3D::createDefault(nullptr);
        viewport->addChild(root);
    }
    viewport->setOffscreenSize(256, 256);
    osg::ref_ptr<FrameCapture> capture = new FrameCapture;
    viewport->getCamera()->setFinalDrawCallback(capture.get());
    viewport->realize();
    if (!viewport->isRealized())
    {
        std::fprintf(stderr, "%s: no X display to draw on (try: xvfb-run -a %s ...)\n", argv[0], argv[0]);
        return 1;
    }
    // With the trackball of the default viewport, the camera looks at the whole scene.
    for (int i = 0; i < frames; ++i)
        viewport->frameStep();
    bool written = capture->writeLastFrame(argv[1]);
    viewport->releaseGraphics();
    if (!written)
    {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("wrote %s\n", argv[1]);
    return 0;
}
