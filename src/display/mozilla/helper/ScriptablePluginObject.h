// The helper's script objects: one class, published on the page's window as
// "vos3dhelper" and handed to the host as the instance's scriptable object.
#ifndef KIVO_HELPER_SCRIPTABLEPLUGINOBJECT_H
#define KIVO_HELPER_SCRIPTABLEPLUGINOBJECT_H

#include <kivo/platform/npapi.h>

#include <string>

namespace kivo
{
namespace helper
{

/// An npruntime object whose class functions forward to its virtual
/// operations. Every operation answers false once the object is
/// invalidated: its instance is gone.
class ScriptablePluginObjectBase : public NPObject
{
public:
    explicit ScriptablePluginObjectBase(NPP npp);
    virtual ~ScriptablePluginObjectBase();

    /// Forgets the instance: later calls answer false.
    virtual void Invalidate();
    virtual bool HasMethod(NPIdentifier name);
    virtual bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result);
    virtual bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result);
    virtual bool HasProperty(NPIdentifier name);
    virtual bool GetProperty(NPIdentifier name, NPVariant* result);
    virtual bool SetProperty(NPIdentifier name, const NPVariant* value);
    virtual bool RemoveProperty(NPIdentifier name);

    NPP npp() const { return _npp; }

    /// Invalidates every object of the instance (it is being destroyed).
    static void invalidateAll(NPP npp);

    /// Tells the host why the call now being answered is refused (when the
    /// host can be told: older hosts give a shorter table) and answers false.
    bool refuse(const std::string& why);

protected:
    NPP _npp;
};

class ScriptablePluginObject : public ScriptablePluginObjectBase
{
public:
    using ScriptablePluginObjectBase::ScriptablePluginObjectBase;

    bool HasMethod(NPIdentifier name) override;
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;

    static NPClass* npClass();
};

} // namespace helper
} // namespace kivo

#endif
