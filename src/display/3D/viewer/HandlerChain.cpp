/*
 * Holds a viewer's event handlers and remembers which of them were granted on behalf of nodes, in
 * one list for each kind of field. noteGrant records a grant, and takeBackUnoffered later compares
 * the list with what the field's nodes offer now and hands back those no longer offered. It leaves
 * _handlers alone; taking a handler out of the chain is the work of remove.
 */
#include <kivo/database/nodes/Node>
#include <kivo/display/3D/handlers/Providers>
#include <kivo/display/3D/viewer/HandlerChain>

#include <algorithm>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

void HandlerChain::remove(osgGA::GUIEventHandler* handler)
{
    // Only the first match goes, so a handler listed twice stays in once.
    auto found = std::find(_handlers.begin(), _handlers.end(), handler);
    if (found != _handlers.end())
        _handlers.erase(found);
}

void HandlerChain::clear()
{
    _grants[kManipulators].clear();
    _grants[kEventHandlers].clear();
    _handlers.clear();
}

void HandlerChain::noteGrant(GrantField field, osgGA::GUIEventHandler* granted)
{
    _grants[field].push_back(granted);
}

HandlerChain::Handlers HandlerChain::takeBackUnoffered(GrantField kind, MFNode* field)
{
    auto offered = [kind](Node* node) -> osgGA::GUIEventHandler*
    {
        if (kind == kManipulators)
        {
            ManipulatorProvider* provider = dynamic_cast<ManipulatorProvider*>(node);
            return provider ? provider->getMatrixManipulator() : nullptr;
        }
        EventHandlerProvider* provider = dynamic_cast<EventHandlerProvider*>(node);
        return provider ? provider->getEventHandler() : nullptr;
    };
    Handlers& grants = _grants[kind];
    Handlers dropped;
    if (grants.empty())
        return dropped; // nothing given: the field is not even looked at
    KIVOScopedLock guard(field);
    const unsigned int size = field->size();
    // The common case, once a frame: every grant is still offered by a
    // listed node (as often as it was granted). No allocation.
    bool allOffered = true;
    for (std::size_t i = 0; i < grants.size() && allOffered; ++i)
    {
        // The grant at i is the wanted-th of its handler, so the field must offer it that many
        // times. With grants A, A and one node offering A, the second A wants 2 and finds 1;
        // below, the first A then stays and the second is dropped.
        unsigned int wanted = 1;
        for (std::size_t j = 0; j < i; ++j)
            wanted += grants[j] == grants[i] ? 1u : 0u;
        unsigned int listed = 0;
        for (unsigned int k = 0; k < size && listed < wanted; ++k)
            listed += offered((*field)[k].get()) == grants[i].get() ? 1u : 0u;
        allOffered = listed >= wanted;
    }
    if (allOffered)
        return dropped;
    std::vector<osgGA::GUIEventHandler*> present;
    for (unsigned int k = 0; k < size; ++k)
        present.push_back(offered((*field)[k].get()));
    // Each offer still there keeps one grant.
    Handlers stay;
    for (osg::ref_ptr<osgGA::GUIEventHandler>& grant : grants)
    {
        auto found = std::find(present.begin(), present.end(), grant.get());
        // The reference moves into the result, so a dropped handler stays alive until the caller
        // has let go of it.
        if (found == present.end())
            dropped.push_back(std::move(grant));
        else
        {
            present.erase(found);
            stay.push_back(std::move(grant));
        }
    }
    grants.swap(stay);
    return dropped;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
