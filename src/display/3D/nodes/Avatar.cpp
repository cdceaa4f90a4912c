/*
 * Registers two node kinds with the field database. User3D mirrors its avatar field in _avatar,
 * already cast to the Avatar type: the field's callback reaches updateAvatar, which reads the
 * field again rather than taking the value from the event.
 */
#include <kivo/display/3D/nodes/Avatar>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(Avatar, Node, "avatar", new Avatar)

Avatar::Avatar() : Node(), Listener(nullptr, nullptr), _viewpoint(nullptr)
{
    viewpoint = new SFPath(INPUT, "viewpoint", this);
    object = new SFNode(INPUT, "object", this);
    registerCbInput(registerCallback(&Avatar::callbackPath), viewpoint, nullptr);
}

Avatar::~Avatar() = default;

void Avatar::callbackPath(Listener*, CallbackEvent*, void*) {}

KIVO_REGISTER_TYPE_AS(User3D, User, "User3D", new User3D)

User3D::User3D(Manager*, CallbackThread*) : User(), Listener(nullptr, nullptr), _avatar(nullptr)
{
    avatar = new SFNode(INPUT, "avatar", this);
    registerCbInput(registerCallback(&User3D::callbackAvatar), avatar, nullptr);
}

User3D::~User3D() = default;

void User3D::callbackAvatar(Listener* listener, CallbackEvent*, void*)
{
    // The cast holds because the constructor registers this callback on the User3D itself.
    static_cast<User3D*>(listener)->updateAvatar();
}

void User3D::updateAvatar()
{
    // A node of another kind in the field is no avatar.
    boost::intrusive_ptr<Node> node = avatar->getValue();
    // An empty field gives null too, so the previous avatar is not kept.
    _avatar = dynamic_cast<Avatar*>(node.get());
}

} // namespace viz3D
} // namespace display
} // namespace kivo
