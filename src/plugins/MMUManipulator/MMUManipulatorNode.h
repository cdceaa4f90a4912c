// "MMUManipulator": the node that holds a manoeuvring-unit manipulator and
// shows its supplies as fields.
#ifndef KIVO_PLUGINS_MMUMANIPULATOR_MMUMANIPULATORNODE_H
#define KIVO_PLUGINS_MMUMANIPULATOR_MMUMANIPULATORNODE_H

#include "MMUManipulator.h"

#include <kivo/database/core/Registration>
#include <kivo/database/fields/SField>
#include <kivo/display/3D/nodes/ManipulatorNode>

#include <istream>
#include <string_view>

namespace kivo
{
namespace display
{
namespace viz3D
{

/// An input every write of which is announced, also one of the value the
/// field holds already (its default, or the same refill again), which a
/// field by itself keeps quiet. The field keeps what was written. A routed
/// field follows its source: it acts when the source changes.
template <class Base> class RefillField : public Base
{
public:
    typedef typename Base::ValueType Value;
    using Base::Base;

    void setValue(const Value& value)
    {
        const Value before = Base::getValue();
        Base::setValue(value);
        announceUnchanged(before);
    }
    void read(std::istream& stream) override
    {
        const Value before = Base::getValue();
        Base::read(stream);
        if (!stream.fail())
            announceUnchanged(before);
    }
    bool readText(std::string_view text) override
    {
        const Value before = Base::getValue();
        if (!Base::readText(text))
            return false;
        announceUnchanged(before);
        return true;
    }

private:
    /// The write was taken: when it left the value as it was, the field
    /// announced nothing, so it is announced here.
    void announceUnchanged(const Value& before)
    {
        if (!Base::getSource() && kivo::database::detail::sameValue(Base::getValue(), before))
            Base::touch();
    }
};

/// Outputs headRotation, power and oxygen are written by the manipulator.
/// The refills powerIn, oxygenIn and deltaPosition act on every write.
class MMUManipulatorNode : public ManipulatorNode
{
    KIVO_DECLARE_TYPE()

public:
    MMUManipulatorNode(kivo::database::Manager* manager = nullptr, kivo::database::CallbackThread* thread = nullptr);
    ~MMUManipulatorNode() override;

    MMUManipulator* getMMUManipulator();

    kivo::database::SFQuat* headRotation;
    kivo::database::SFFloat* power;
    RefillField<kivo::database::SFFloat>* powerIn;
    kivo::database::SFFloat* powerConsumption;
    RefillField<kivo::database::SFFloat>* oxygenIn;
    kivo::database::SFFloat* oxygen;
    kivo::database::SFFloat* oxygenConsumption;
    RefillField<kivo::database::SFVec3>* deltaPosition;
    kivo::database::SFFloat* maxRadius;

protected:
    static void powerConsumptionCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void oxygenConsumptionCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void deltaPositionCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void oxygenInCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void powerInCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
    static void maxRadiusCallBack(kivo::database::Listener*, kivo::database::CallbackEvent*, void*);
};

} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
