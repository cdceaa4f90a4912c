/*
 * Lets page script drive one viewer instance: it finds nodes and engines, moves or pauses the
 * view, and turns each outcome into an nsresult. The script calls run inside guarded and check the
 * borrowed instance pointer first, since clearInstance may have nulled it. Those that need a
 * viewport then hold it by intrusive_ptr for the whole call, so a scene arriving meanwhile cannot
 * free it. GetViewport and Pause go through the instance's getViewport, which may wait for the
 * first stream; the other viewport users take currentViewport and go on with what is there.
 * Database searches by name or path in the viewport happen under DatabaseLock, and nodes and
 * engines go back to script as wrappers from the xpcom factories.
 */
#include "nsScriptablePeer.h"

#include "PluginEntry.h"
#include "nsPluginInstance.h"

#include <kivo/database/engines/Engine>
#include <kivo/database/fields/SField>
#include <kivo/database/nodes/Path>
#include <kivo/display/3D/nodes/Avatar>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/mozilla/xpcom/nsKIVOEngine>
#include <kivo/display/mozilla/xpcom/nsKIVONode>
#include <kivo/platform/Utf>

#include <memory>
#include <sstream>

namespace kivo
{
namespace viewer
{

using display::viz3D::DatabaseLock;
using display::viz3D::Viewport3D;
using namespace platform;

namespace
{

/// Runs a method body so that nothing thrown (a FATAL log line included)
/// leaves through the interface.
template <typename Body> nsresult guarded(Body&& body)
{
    // The body's own code passes through unchanged; only a throw is turned into NS_ERROR_FAILURE,
    // and nothing is logged here. Outputs the body wrote before throwing stay as they were.
    try
    {
        return body();
    }
    catch (...)
    {
        return NS_ERROR_FAILURE;
    }
}

/// The camera position read by GetCurrentPosition, shared by every instance.
kivo::database::SFVec3* sharedPosition()
{
    // The static initialiser runs once, on first use, even if several threads arrive together. The
    // reference added by hand is never released, so the count cannot fall to zero and the field
    // lives until the process ends.
    static kivo::database::SFVec3* field = []
    {
        auto* made = new kivo::database::SFVec3(kivo::database::INPUT, std::string(), nullptr);
        intrusive_ptr_add_ref(made);
        return made;
    }();
    return field;
}

} // namespace

// ----- class information

nsresult nsClassInfoMixin::GetInterfaces(uint32_t*, nsIID***)
{
    // The output arguments are left untouched, here and in the next five methods, so a caller must
    // go by the returned code and not read them.
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetHelperForLanguage(uint32_t, nsISupports**)
{
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetContractID(char**)
{
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetClassDescription(char**)
{
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetClassID(nsCID**)
{
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetClassIDNoAlloc(nsCID*)
{
    return NS_ERROR_NOT_IMPLEMENTED;
}
nsresult nsClassInfoMixin::GetImplementationLanguage(uint32_t* language)
{
    if (!language)
        return NS_ERROR_NULL_POINTER;
    *language = nsIClassInfo::CPLUSPLUS;
    return NS_OK;
}
nsresult nsClassInfoMixin::GetFlags(uint32_t* flags)
{
    // The two flags are separate bits joined in one value, so a caller tests each with a mask.
    if (!flags)
        return NS_ERROR_NULL_POINTER;
    *flags = nsIClassInfo::DOM_OBJECT | nsIClassInfo::PLUGIN_OBJECT;
    return NS_OK;
}

// ----- the peer

nsScriptablePeer::nsScriptablePeer(nsPluginInstance* instance) : _count(0), _instance(instance) {}

// The two interface bases sit at different addresses inside the object, so each answer is cast to
// the exact base before it becomes a void pointer. A request for nsISupports is answered through
// nsIKIVOPlugin, which gives the same address each time and keeps identity comparisons valid.
nsresult nsScriptablePeer::QueryInterface(const nsID& iid, void** result)
{
    if (!result)
        return NS_ERROR_NULL_POINTER;
    if (iid == nsIKIVOPlugin::kIID || iid == nsISupports::kIID)
        *result = static_cast<nsIKIVOPlugin*>(this);
    else if (iid == nsIClassInfo::kIID)
        *result = static_cast<nsIClassInfo*>(this);
    else
    {
        *result = nullptr;
        return NS_NOINTERFACE;
    }
    // The reference added here belongs to the caller, who must Release it. The unknown-interface
    // path returns before this, with a null result and no reference.
    AddRef();
    return NS_OK;
}

// The count starts at 0, so a new peer has no owner until someone calls this. Two AddRefs give 2;
// the first Release leaves 1 and the second reaches 0 and deletes.
uint32_t nsScriptablePeer::AddRef()
{
    return ++_count;
}

uint32_t nsScriptablePeer::Release()
{
    // The new count is kept in a local because the member is gone once the object has deleted
    // itself.
    uint32_t count = --_count;
    if (count == 0)
        delete this;
    return count;
}

nsresult nsScriptablePeer::GetNode(const char* name, xpcom::nsIKIVONode** node)
{
    return guarded(
        [&]() -> nsresult
        {
            if (!_instance)
                return NS_ERROR_FAILURE;
            if (!node)
                return NS_ERROR_NULL_POINTER;
            boost::intrusive_ptr<Viewport3D> viewport = _instance->currentViewport();
            if (!viewport || !name)
                return NS_ERROR_INVALID_ARG;
            boost::intrusive_ptr<kivo::database::Node> found;
            {
                // The lock covers the search and the taking of a reference in found, so the node
                // stays alive after the lock is dropped even if the scene changes.
                DatabaseLock hold;
                found = viewport->find(std::string(name));
            }
            if (!found)
                return NS_ERROR_INVALID_ARG;
            return xpcom::nsKIVONode::Factory::getSingleton()->getNode(found.get(), node);
        });
}

nsresult nsScriptablePeer::GetEngine(const char* name, xpcom::nsIKIVOEngine** engine)
{
    return guarded(
        [&]() -> nsresult
        {
            if (!_instance)
                return NS_ERROR_FAILURE;
            if (!engine)
                return NS_ERROR_NULL_POINTER;
            if (!name)
                return NS_ERROR_INVALID_ARG;
            // The lookup goes by name alone and not through the viewport, so an engine can be
            // found before any viewport exists.
            boost::intrusive_ptr<kivo::database::Engine> found = kivo::database::Engine::findInstance(name);
            if (!found)
                return NS_ERROR_INVALID_ARG;
            return xpcom::nsKIVOEngine::Factory::getSingleton()->getEngine(found.get(), engine);
        });
}

nsresult nsScriptablePeer::GetAvatar(xpcom::nsIKIVONode** avatar)
{
    return guarded(
        [&]() -> nsresult
        {
            if (!_instance)
                return NS_ERROR_FAILURE;
            if (!avatar)
                return NS_ERROR_NULL_POINTER;
            boost::intrusive_ptr<Viewport3D> viewport = _instance->currentViewport();
            if (!viewport || !viewport->getAvatar())
                return NS_ERROR_INVALID_ARG;
            return xpcom::nsKIVONode::Factory::getSingleton()->getNode(viewport->getAvatar(), avatar);
        });
}

nsresult nsScriptablePeer::GetViewport(xpcom::nsIKIVONode** result)
{
    return guarded(
        [&]() -> nsresult
        {
            if (!_instance)
                return NS_ERROR_FAILURE;
            if (!result)
                return NS_ERROR_NULL_POINTER;
            boost::intrusive_ptr<Viewport3D> viewport = _instance->getViewport();
            // A null answer is split in two: NS_ERROR_INVALID_ARG when a viewport exists but
            // getViewport did not give it, NS_ERROR_NOT_AVAILABLE when there is none at all.
            if (!viewport)
                return _instance->currentViewport() ? NS_ERROR_INVALID_ARG : NS_ERROR_NOT_AVAILABLE;
            return xpcom::nsKIVONode::Factory::getSingleton()->getNode(viewport.get(), result);
        });
}

nsresult nsScriptablePeer::LoadURL(const char* url)
{
    return guarded(
        [&]() -> nsresult
        {
            // A load that cannot happen is reported, not answered with success.
            if (!_instance)
                return NS_ERROR_FAILURE;
            if (!url)
                return NS_ERROR_INVALID_ARG;
            return hostGetURL(_instance->getNPP(), url, nullptr) == NPERR_NO_ERROR ? NS_OK : NS_ERROR_FAILURE;
        });
}

nsresult nsScriptablePeer::SelectManipulator(int16_t number)
{
    return guarded(
        [&]() -> nsresult
        {
            if (!_instance)
                return NS_ERROR_FAILURE;
            // The viewport is checked before the number, so with no viewport even an unknown
            // number answers NS_ERROR_FAILURE.
            boost::intrusive_ptr<Viewport3D> viewport = _instance->currentViewport();
            if (!viewport)
                return NS_ERROR_FAILURE;
            const char* name = nullptr;
            // Only 1, 2, 5 and 6 are mapped: 5 selects "FixedManipulator", while 3 or 4 falls to
            // the default and leaves the current manipulator alone.
            switch (number)
            {
            case 1:
                name = "Trackball";
                break;
            case 2:
                name = "FlyManipulator";
                break;
            case 5:
                name = "FixedManipulator";
                break;
            case 6:
                name = "BlockManipulator";
                break;
            default:
                return NS_ERROR_INVALID_ARG;
            }
            // A manipulator the viewport does not have is an error, not a no-op.
            return viewport->selectMatrixManipulator(name) ? NS_OK : NS_ERROR_INVALID_ARG;
        });
}

// Shared body of the two viewpoint methods, which differ only in bind: true moves the view to the
// viewpoint, false stores the current position in it. A missing instance answers
// NS_ERROR_NOT_AVAILABLE here, not NS_ERROR_FAILURE as in most methods.
nsresult nsScriptablePeer::viewpointOperation(const char* text, bool bind)
{
    return guarded(
        [&]() -> nsresult
        {
            if (!_instance)
                return NS_ERROR_NOT_AVAILABLE;
            boost::intrusive_ptr<Viewport3D> viewport = _instance->currentViewport();
            if (!viewport || !text)
                return NS_ERROR_INVALID_ARG;
            std::unique_ptr<kivo::database::Path> path;
            {
                // findPath hands over a path that path then owns and frees on each way out. The
                // lock ends with this block, before the viewport operation runs.
                DatabaseLock hold;
                path.reset(viewport->findPath(text));
            }
            if (!path)
                return NS_ERROR_INVALID_ARG;
            if (bind)
                viewport->bindToViewpoint(*path);
            else
                viewport->setViewpointToCurrentPosition(*path);
            return NS_OK;
        });
}

nsresult nsScriptablePeer::BindToViewpoint(const char* path)
{
    return viewpointOperation(path, true);
}

nsresult nsScriptablePeer::SetViewpointToCurrentPosition(const char* path)
{
    return viewpointOperation(path, false);
}

nsresult nsScriptablePeer::ForceCursorVisibility(bool show)
{
    return guarded(
        [&]() -> nsresult
        {
            if (!_instance)
                return NS_OK;
            // With no viewport the request is dropped and still answers NS_OK; it is not kept for
            // a viewport that comes later.
            if (boost::intrusive_ptr<Viewport3D> viewport = _instance->currentViewport())
                viewport->forceCursorVisibility(show);
            return NS_OK;
        });
}

nsresult nsScriptablePeer::Pause(bool pause)
{
    return guarded(
        [&]() -> nsresult
        {
            if (!_instance)
                return NS_ERROR_FAILURE;
            // Using the waiting call lets a pause asked for during the first load reach the
            // viewport that load brings.
            boost::intrusive_ptr<Viewport3D> viewport = _instance->getViewport();
            if (!viewport)
                return _instance->currentViewport() ? NS_ERROR_INVALID_ARG : NS_ERROR_NOT_AVAILABLE;
            viewport->pause(pause);
            return NS_OK;
        });
}

nsresult nsScriptablePeer::GetCurrentPosition(std::u16string* position)
{
    return guarded(
        [&]() -> nsresult
        {
            if (!_instance)
                return NS_ERROR_NOT_AVAILABLE;
            if (!position)
                return NS_ERROR_NULL_POINTER;
            kivo::database::SFVec3* field = sharedPosition();
            // Without a viewport this step is skipped, and the text below is made from whatever
            // the shared field already holds.
            if (boost::intrusive_ptr<Viewport3D> viewport = _instance->currentViewport())
            {
                kivo::database::Path empty;
                viewport->getCurrentPositionAndOrientation(field, nullptr, empty);
            }
            std::ostringstream text;
            field->write(text);
            *position = Utf8ToUtf16(text.str());
            return NS_OK;
        });
}

} // namespace viewer
} // namespace kivo
