// A small model for tests of model files, and what reads back of it.
#ifndef KIVO_TESTS_SUPPORT_SAMPLEMODEL_H
#define KIVO_TESTS_SUPPORT_SAMPLEMODEL_H

#include <osg/Geode>
#include <osg/Geometry>

#include <string>
#include <vector>

namespace kivo::test
{

/// A named geode of `count` distinct vertices drawn as triangles.
inline osg::ref_ptr<osg::Geode> sampleModel(const std::string& name, int count)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (int i = 0; i < count; ++i)
        vertices->push_back(osg::Vec3(float(i), float(i) * 0.5f, -float(i)));
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::TRIANGLES, 0, count));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->setName(name);
    geode->addDrawable(geometry.get());
    return geode;
}

/// The vertices of a geode with one geometry; empty for anything else.
inline std::vector<osg::Vec3> verticesOf(const osg::Node* node)
{
    const osg::Geode* geode = node != nullptr ? node->asGeode() : nullptr;
    if (geode == nullptr || geode->getNumDrawables() != 1 || geode->getDrawable(0)->asGeometry() == nullptr)
        return {};
    const auto* v = dynamic_cast<const osg::Vec3Array*>(geode->getDrawable(0)->asGeometry()->getVertexArray());
    return v != nullptr ? std::vector<osg::Vec3>(v->begin(), v->end()) : std::vector<osg::Vec3>();
}

} // namespace kivo::test

#endif
