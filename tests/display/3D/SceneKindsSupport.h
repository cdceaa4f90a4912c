// Helpers of the scene node kind tests: update traversals at chosen frame
// times (never the wall clock) and scenes read by the real loader.
#ifndef KIVO_TESTS_DISPLAY3D_SCENEKINDSSUPPORT_H
#define KIVO_TESTS_DISPLAY3D_SCENEKINDSSUPPORT_H

#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>

#include <osg/FrameStamp>
#include <osg/Node>
#include <osgUtil/UpdateVisitor>

#include <boost/intrusive_ptr.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace kivo
{
namespace test
{

/// One update traversal of a scene-graph subtree at frame time seconds.
inline void updateAt(osg::Node* root, double seconds)
{
    static int frame = 0;
    osg::ref_ptr<osgUtil::UpdateVisitor> visitor = new osgUtil::UpdateVisitor;
    osg::ref_ptr<osg::FrameStamp> stamp = new osg::FrameStamp;
    stamp->setFrameNumber(++frame);
    stamp->setReferenceTime(seconds);
    stamp->setSimulationTime(seconds);
    visitor->setFrameStamp(stamp.get());
    root->accept(*visitor);
}

/// A scene read by the loader from a small file; nodes found by DEF name.
class LoadedScene
{
public:
    explicit LoadedScene(const std::string& xml, const std::string& fileName = "kivo_scene_kinds.xml")
    {
        std::filesystem::path file = std::filesystem::temp_directory_path() / fileName;
        {
            std::ofstream out(file);
            out << xml;
        }
        loader = new kivo::database::Loader(file.string(), nullptr);
        root = loader->read(true);
        std::filesystem::remove(file);
    }

    template <class T> T* get(const std::string& name) const
    {
        kivo::database::NamingContext* context = loader->getNamingContext();
        if (!context)
            return nullptr;
        auto found = context->find(name);
        return found == context->end() ? nullptr : dynamic_cast<T*>(found->second.get());
    }

    boost::intrusive_ptr<kivo::database::Loader> loader;
    boost::intrusive_ptr<kivo::database::Node> root;
};

} // namespace test
} // namespace kivo

#endif
