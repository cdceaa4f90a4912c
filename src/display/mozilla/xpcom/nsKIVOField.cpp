#include "Bridge.h"
#include "TextValue.h"

#include <kivo/database/nodes/Node>
#include <kivo/display/mozilla/xpcom/nsKIVOField>
#include <kivo/platform/Services>
#include <kivo/platform/Utf>

namespace kivo
{
namespace xpcom
{

using kivo::database::Database;
using kivo::database::Field;

namespace
{

CreationCounter gCreated;

std::atomic<FieldFactory*> gFactory{nullptr};
kivo::database::Lockable gFactoryGuard;

/// The global database monitor for a scope.
struct DatabaseLock
{
    DatabaseLock() { Database::lock(); }
    ~DatabaseLock() { Database::unlock(); }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
};

/// A script text in a log line: bounded, one line.
std::string quoted(const std::string& text)
{
    std::string shown = text.substr(0, 80);
    for (char& c : shown)
        if (c == '\n' || c == '\r')
            c = ' ';
    return "\"" + shown + (text.size() > 80 ? "...\"" : "\"");
}

} // namespace

FieldFactory* FieldFactory::getSingleton()
{
    return singletonOf<FieldFactory>(gFactory, gFactoryGuard, [] { return new FieldFactory(); });
}

void FieldFactory::keepAlive(nsKIVOField* wrapper)
{
    kivo::database::KIVOScopedLock hold(this);
    _observed.emplace_back(wrapper);
}

nsKIVOField* nsKIVOField::create(Field* field)
{
    return new nsKIVOField(field);
}

unsigned long nsKIVOField::createdCount()
{
    return gCreated.count.load();
}

// No manager and no delivery thread: the change callback runs in the thread
// that changes the field, inside the change, and only posts.
nsKIVOField::nsKIVOField(Field* field) : kivo::database::Listener(nullptr, nullptr), _field(field)
{
    ++gCreated.count;
}

nsKIVOField::~nsKIVOField()
{
    ClearWeakReferences();
}

nsresult nsKIVOField::QueryInterface(const nsID& iid, void** result)
{
    return platform::queryWeakReferencing<nsIKIVOField>(this, iid, result, nsIKIVOCallbackSource::kIID);
}

uint32_t nsKIVOField::AddRef()
{
    return addRefCount();
}

uint32_t nsKIVOField::Release()
{
    uint32_t now = releaseCount();
    if (now == 0)
        delete this;
    return now;
}

const std::string& nsKIVOField::constructTopicString()
{
    // Once built the topic never changes, so readers after that need no lock.
    if (_topicBuilt.load(std::memory_order_acquire))
        return _topic;
    static const std::string kEmpty;
    // The names are read before the topic's lock is taken, so that lock is
    // never held while waiting for the field's monitor.
    auto* node = dynamic_cast<kivo::database::Node*>(_field->getContainer());
    if (!node)
    {
        kivoLog::log(ERROR) << "nsKIVOField::constructTopicString : container is not a Node " << endl;
        return kEmpty;
    }
    std::string topic = node->getName() + "." + _field->getName();
    std::lock_guard<std::mutex> hold(_topicMutex);
    // Built once: a rename later leaves the topic that observers know.
    if (!_topicBuilt.load(std::memory_order_relaxed))
    {
        _topic = std::move(topic);
        _topicBuilt.store(true, std::memory_order_release);
    }
    return _topic;
}

nsresult nsKIVOField::AddObserver(platform::nsIObserver* observer, bool ownsWeak)
{
    return guarded("nsKIVOField::AddObserver",
                   [&]
                   {
                       if (!observer)
                           return NS_ERROR_NULL_POINTER;
                       nsIObserverService* service = GetObserverService();
                       if (!service)
                       {
                           kivoLog::log(ERROR) << "nsKIVOField::AddObserver : no observer service" << endl;
                           return NS_ERROR_NOT_AVAILABLE;
                       }
                       // The topic is built here, on the script's thread, before
                       // any change can ask for it.
                       const std::string& topic = constructTopicString();
                       service->AddObserver(observer, topic.c_str(), ownsWeak);
                       // Never released: the callback below names this wrapper,
                       // and script expects notifications after dropping it.
                       FieldFactory::getSingleton()->keepAlive(this);
                       // Under the field's monitor, which every change holds
                       // while it calls the field's callbacks.
                       kivo::database::KIVOScopedLock hold(_field.get());
                       kivo::database::Callback* callback = registerCallback(&nsKIVOField::fieldChanged);
                       registerCbInput(callback, _field.get(), nullptr);
                       return NS_OK;
                   });
}

void nsKIVOField::fieldChanged(kivo::database::Listener* listener, kivo::database::CallbackEvent*, void*)
{
    auto* self = static_cast<nsKIVOField*>(listener);
    if (!self->_notify.load(std::memory_order_relaxed))
        return;
    EventTarget* ui = GetUIThreadTarget();
    if (!ui)
        return;
    try
    {
        // Always posted, also from the UI thread itself: observers run after
        // the call that changed the field has returned. The closure holds the
        // wrapper and nothing else, so it fits the function's own storage.
        ComPtr<nsKIVOField> keep(self);
        ui->Dispatch(
            [keep = std::move(keep)]
            {
                nsIObserverService* service = GetObserverService();
                if (!service)
                    return;
                const std::string& topic = keep->constructTopicString();
                service->NotifyObservers(static_cast<nsIKIVOField*>(keep.get()), topic.c_str(), nullptr);
            });
    }
    catch (const std::exception& e)
    {
        // The field's change itself goes on; only the notification is lost.
        kivoLog::log(ERROR) << "nsKIVOField::fieldChanged : " << e.what() << endl;
    }
}

nsresult nsKIVOField::EnableNotification(bool enable)
{
    _notify.store(enable, std::memory_order_relaxed);
    return NS_OK;
}

nsresult nsKIVOField::ToString(std::u16string* text)
{
    return GetValue(text);
}

nsresult nsKIVOField::GetName(std::u16string* name)
{
    return guarded("nsKIVOField::GetName",
                   [&]
                   {
                       if (!name)
                           return NS_ERROR_NULL_POINTER;
                       *name = Utf8ToUtf16(_field->getName());
                       return NS_OK;
                   });
}

nsresult nsKIVOField::SetName(std::u16string_view name)
{
    return guarded("nsKIVOField::SetName",
                   [&]
                   {
                       _field->setName(Utf16ToUtf8(name));
                       return NS_OK;
                   });
}

nsresult nsKIVOField::Touch()
{
    return guarded("nsKIVOField::Touch",
                   [&]
                   {
                       DatabaseLock hold;
                       _field->touch();
                       return NS_OK;
                   });
}

nsresult nsKIVOField::SetValue(std::u16string_view value)
{
    return guarded("nsKIVOField::SetValue",
                   [&]
                   {
                       thread_local std::string text;
                       Utf16ToUtf8(value, text);
                       bool taken;
                       {
                           DatabaseLock hold;
                           taken = _field->readText(text);
                       }
                       if (!taken)
                       {
                           kivoLog::log(ERROR) << "nsKIVOField::SetValue : " << quoted(text)
                                               << " is no value for the field " << _field->getName() << endl;
                           return NS_ERROR_INVALID_ARG;
                       }
                       return NS_OK;
                   });
}

nsresult nsKIVOField::GetValue(std::u16string* value)
{
    return guarded("nsKIVOField::GetValue",
                   [&]
                   {
                       if (!value)
                           return NS_ERROR_NULL_POINTER;
                       thread_local std::string text;
                       {
                           // Under the global lock as a change is: reading a
                           // value may compute it through its container, and
                           // without the lock that would take the container's
                           // and fields' monitors in the opposite order to a
                           // frame's.
                           DatabaseLock hold;
                           writeFieldText(_field.get(), text);
                       }
                       Utf8ToUtf16(text, *value);
                       return NS_OK;
                   });
}

template class WrapperFactory<Field, nsKIVOField, nsIKIVOField>;

} // namespace xpcom
} // namespace kivo
