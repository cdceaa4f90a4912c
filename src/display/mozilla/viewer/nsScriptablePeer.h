// The viewer instance as page script sees it.
#ifndef KIVO_VIEWER_NSSCRIPTABLEPEER_H
#define KIVO_VIEWER_NSSCRIPTABLEPEER_H

#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/platform/nsIClassInfo>

namespace kivo
{
namespace viewer
{

class nsPluginInstance;

/// Answers the host's class questions: a DOM object and a plug-in object,
/// natively compiled, with nothing more to tell.
class nsClassInfoMixin : public platform::nsIClassInfo
{
public:
    nsresult GetInterfaces(uint32_t* count, platform::nsIID*** array) override;
    nsresult GetHelperForLanguage(uint32_t language, platform::nsISupports** helper) override;
    nsresult GetContractID(char** contractID) override;
    nsresult GetClassDescription(char** description) override;
    nsresult GetClassID(platform::nsCID** classID) override;
    nsresult GetImplementationLanguage(uint32_t* language) override;
    nsresult GetFlags(uint32_t* flags) override;
    nsresult GetClassIDNoAlloc(platform::nsCID* classID) override;

protected:
    ~nsClassInfoMixin() = default;
};

/// Lives while the host or the instance holds it; once the instance is gone
/// every method answers as for a missing instance and never waits. Used on
/// the host's UI thread only, hence the plain count.
class nsScriptablePeer final : public nsIKIVOPlugin, public nsClassInfoMixin
{
public:
    explicit nsScriptablePeer(nsPluginInstance* instance);

    nsresult QueryInterface(const nsID& iid, void** result) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    nsresult GetNode(const char* name, xpcom::nsIKIVONode** node) override;
    nsresult GetEngine(const char* name, xpcom::nsIKIVOEngine** engine) override;
    nsresult GetAvatar(xpcom::nsIKIVONode** avatar) override;
    nsresult GetViewport(xpcom::nsIKIVONode** viewport) override;
    nsresult LoadURL(const char* url) override;
    nsresult SelectManipulator(int16_t number) override;
    nsresult BindToViewpoint(const char* path) override;
    nsresult SetViewpointToCurrentPosition(const char* path) override;
    nsresult ForceCursorVisibility(bool show) override;
    nsresult Pause(bool pause) override;
    nsresult GetCurrentPosition(std::u16string* position) override;

    void clearInstance() { _instance = nullptr; }

private:
    virtual ~nsScriptablePeer() = default;
    nsresult viewpointOperation(const char* path, bool bind);

    uint32_t _count;
    nsPluginInstance* _instance;
};

} // namespace viewer
} // namespace kivo

#endif
