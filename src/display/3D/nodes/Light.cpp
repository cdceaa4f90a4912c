/*
 * Wraps OpenGL lights, each of which needs a light number unique in the process while it is on. A
 * shared, mutex-guarded table hands the numbers out; switching a light off or destroying it gives
 * its number back. The update callback copies changed fields to the osg::Light and, when the on or
 * global field changes, takes or releases the number and tells the viewports. The directional and
 * point lights first set their own position values and then run the base update.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/nodes/Light>
#include <kivo/display/3D/viewer/Viewport3D>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <vector>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// The process-wide light number table. Lights are made on the thread that
/// loads a scene while the render thread updates others, so the table has
/// a lock of its own.
struct NumberTable
{
    std::mutex mutex;
    // Indexed by light number. Entry 0 stays false, since the search for a free number starts at
    // 1.
    bool inUse[Light::kNumberCount] = {};
    bool cleared = false;
};

NumberTable& numberTable()
{
    // Built on the first call, which C++ makes thread safe, so the table exists even for a light
    // created during static initialisation.
    static NumberTable table;
    return table;
}

osg::Vec4 colourTimes(const kivo::basic::Vec3& colour, float factor)
{
    // Alpha stays 1 whatever the factor, and nothing is clamped: 0.8 per channel with factor 0.5
    // gives 0.4, with factor 2 it gives 1.6.
    return osg::Vec4(colour[0] * factor, colour[1] * factor, colour[2] * factor, 1.0f);
}

/// A light source whose light can be taken out and put back without
/// osg::LightSource::setLight, which clears the node's state set (the
/// modes of the other lights switched on in it, and its own number).
class SwitchableLightSource : public osg::LightSource
{
public:
    // Assigns the base class's protected pointer directly. Null empties the source; the Light
    // node's own reference keeps the osg::Light alive meanwhile.
    void showLight(osg::Light* light) { _light = light; }
};

} // namespace

KIVO_REGISTER_TYPE_AS(Light, Group3D, "light", new Light)

Light::Light(Manager* manager, CallbackThread* thread)
    : Group3D(new SwitchableLightSource, manager, thread), _number(0), _holdsNumber(false), _light(new osg::Light)
{
    {
        NumberTable& table = numberTable();
        std::lock_guard<std::mutex> guard(table.mutex);
        // Runs once per process. Without the flag each new light would wipe the marks of the
        // lights that already hold numbers.
        if (!table.cleared)
        {
            std::fill(std::begin(table.inUse), std::end(table.inUse), false);
            table.cleared = true;
        }
    }
    ambientIntensity = new SFFloat(INPUT, "ambientIntensity", this, 1.0f);
    intensity = new SFFloat(INPUT, "intensity", this, 1.0f);
    color = new SFVec3(INPUT, "color", this, kivo::basic::Vec3(0.8f, 0.8f, 0.8f));
    on = new SFBool(INPUT, "on", this, true);
    global = new SFBool(INPUT, "global", this, true);
    referenceFrame = new SFString(INPUT, "referenceFrame", this, std::string("RELATIVE"));
    // The source carries no light until one of the numbers is held: a light
    // under number 0 would replace the viewer's head-light everywhere.
    _light->setLightNum(_number);
    showLight(false);
    markFieldsChanged();
    // Takes a number now (on is true and flagged).
    Light::osgUpdateNodeCallback(getOsgNode(), nullptr);
}

Light::~Light()
{
    NumberTable& table = numberTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    // Number 0 means none is held, so a light that is off frees nothing here.
    if (_number > 0 && _number < kNumberCount)
        table.inUse[_number] = false;
}

osg::LightSource* Light::getLightSource() const
{
    // Null when the node is gone or is no light source; callers test for it.
    return dynamic_cast<osg::LightSource*>(const_cast<osg::Node*>(getOsgNode()));
}

bool Light::isNumberInUse(int number)
{
    // Out-of-range numbers count as free, which also keeps the array access in bounds.
    if (number < 0 || number >= kNumberCount)
        return false;
    NumberTable& table = numberTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    return table.inUse[number];
}

void Light::initialise()
{
    NumberTable& table = numberTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    std::fill(std::begin(table.inUse), std::end(table.inUse), false);
    table.cleared = true;
}

// Finds the lowest free number and marks it under one lock, so two threads creating lights cannot
// get the same one. Returns -1 when all are taken; the caller then leaves the light dark.
int Light::findANumber()
{
    {
        NumberTable& table = numberTable();
        std::lock_guard<std::mutex> guard(table.mutex);
        for (int n = 1; n < kNumberCount; ++n)
            if (!table.inUse[n])
            {
                table.inUse[n] = true;
                return n;
            }
    }
    // The lock's scope has ended, so the log is not written while other lights wait for the table.
    kivoLog::log(ERROR) << "kivo::display::viz3D::Light::findANumber : Light: you can't create more than "
                        << kNumberCount << " lights." << endl;
    return -1;
}

// Undoes what taking a number did: frees the table entry, removes the mode from the node's state
// set and empties the source. It does nothing when no number is held.
void Light::releaseNumber()
{
    if (_number < 1 || _number >= kNumberCount)
        return;
    {
        NumberTable& table = numberTable();
        std::lock_guard<std::mutex> guard(table.mutex);
        table.inUse[_number] = false;
    }
    // Must precede the reset of _number, which still names the mode to remove.
    switchOwnNumber(_number, -1);
    _number = 0;
    _light->setLightNum(0);
    showLight(false);
    _holdsNumber = false;
}

void Light::showLight(bool shown)
{
    // The static cast relies on the constructor having made the node a SwitchableLightSource; a
    // null source passes through it as null.
    if (SwitchableLightSource* source = static_cast<SwitchableLightSource*>(getLightSource()))
        source->showLight(shown ? _light.get() : nullptr);
}

void Light::switchOwnNumber(int oldNumber, int newNumber)
{
    osg::LightSource* source = getLightSource();
    if (!source)
        return;
    osg::StateSet* state = source->getOrCreateStateSet();
    // The two tests differ on purpose: 0 is valid as an old number, because a light source starts
    // with the mode of light 0, but not as a new one. Calling with (0, 3) removes GL_LIGHT0 and
    // switches on GL_LIGHT0 + 3; (3, -1) only removes.
    if (oldNumber >= 0)
        state->removeMode(GL_LIGHT0 + oldNumber);
    if (newNumber > 0)
        state->setMode(GL_LIGHT0 + newNumber, osg::StateAttribute::ON);
}

// Shared with the derived lights, which print their own field first and then these four; global is
// printed by Light::write alone.
void Light::writeLightFields()
{
    std::cout << "ambientIntensity Field : ";
    ambientIntensity->write(std::cout);
    std::cout << "\nintensity Field : ";
    intensity->write(std::cout);
    std::cout << "\ncolor Field : ";
    color->write(std::cout);
    std::cout << "\non Field : ";
    on->write(std::cout);
    std::cout << std::endl;
}

void Light::write()
{
    writeLightFields();
    std::cout << "global Field : ";
    global->write(std::cout);
    std::cout << std::endl;
}

void Light::addViewport3D(Viewport3D* viewport)
{
    // The update calls on viewports only when on or global changes, so a viewport added later
    // learns of this light here.
    viewport->addLight(this);
    Group3D::addViewport3D(viewport);
}

void Light::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    // The constructors pass a null visitor, so this path must not depend on one.
    Node3D::osgUpdateNodeCallback(node, nv);
    osg::LightSource* source = dynamic_cast<osg::LightSource*>(node);
    if (!source)
        return;
    osg::Light* light = _light.get();
    if (anyChanged(ambientIntensity, intensity, color))
    {
        const kivo::basic::Vec3 colour = color->getValue();
        // Ambient has a factor of its own, while diffuse and specular share intensity. The values
        // are written even while the light is off, so it comes back with current colours.
        light->setAmbient(colourTimes(colour, ambientIntensity->getValue()));
        light->setDiffuse(colourTimes(colour, intensity->getValue()));
        light->setSpecular(colourTimes(colour, intensity->getValue()));
        ambientIntensity->setHasChanged(false);
        intensity->setHasChanged(false);
        color->setHasChanged(false);
    }
    if (referenceFrame->hasChanged())
    {
        // Any text other than "ABSOLUTE" means relative, without an error message.
        source->setReferenceFrame(referenceFrame->getValue() == "ABSOLUTE" ? osg::LightSource::ABSOLUTE_RF
                                                                           : osg::LightSource::RELATIVE_RF);
        referenceFrame->setHasChanged(false);
    }
    if (anyChanged(on, global))
    {
        const bool isOn = on->getValue();
        // A global light shines in the other light nodes of its viewports:
        // switched off, it left its number off there, so every way of
        // turning it on switches it on there again.
        auto shineInViewports = [this, source]
        {
            if (!global->getValue())
                return;
            // Loops over a copy, so a change to the node's set during the calls cannot disturb the
            // iteration.
            const std::set<Viewport3D*> viewports = getViewport3DSET();
            for (Viewport3D* viewport : viewports)
                viewport->switchOn(source);
        };
        // Already on and numbered: reached when global changes or when a derived constructor flags
        // the fields again. The number is kept, not taken twice.
        if (_holdsNumber && isOn)
        {
            light->setLightNum(_number);
            showLight(true);
            shineInViewports();
        }
        else if (_holdsNumber)
        {
            // The viewports are told first, while the source still carries its light under the
            // held number; releaseNumber then empties it and sets the number to 0. This happens
            // whatever global says now.
            const std::set<Viewport3D*> viewports = getViewport3DSET();
            for (Viewport3D* viewport : viewports)
                viewport->switchOff(source);
            releaseNumber();
        }
        else if (isOn)
        {
            int number = findANumber();
            if (number > 0)
            {
                _number = number;
                _holdsNumber = true;
                light->setLightNum(number);
                showLight(true);
                // The light source recorded number 0 when the light was set;
                // its subtree must see the number really held.
                switchOwnNumber(0, number);
                shineInViewports();
            }
        }
        // Cleared even if no number was free: such a light tries again only after on or global is
        // flagged anew.
        on->setHasChanged(false);
        global->setHasChanged(false);
    }
}

KIVO_REGISTER_TYPE_AS(DirectionalLight, Light, "directionallight", new DirectionalLight)

DirectionalLight::DirectionalLight(Manager* manager, CallbackThread* thread) : Light(manager, thread)
{
    direction = new SFVec3(INPUT, "direction", this, kivo::basic::Vec3(0.0f, 0.0f, -1.0f));
    markFieldsChanged();
    // The base constructor could only run its own update, since the direction field did not exist
    // yet; this call applies the default direction at once.
    DirectionalLight::osgUpdateNodeCallback(getOsgNode(), nullptr);
}

DirectionalLight::~DirectionalLight() = default;

void DirectionalLight::write()
{
    std::cout << "direction Field : ";
    direction->write(std::cout);
    std::cout << std::endl;
    writeLightFields();
}

void DirectionalLight::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    if (direction->hasChanged())
    {
        const kivo::basic::Vec3 d = direction->getValue();
        // A fourth component of 0 makes OpenGL treat the light as infinitely far away, so xyz is a
        // direction. It is passed on unchanged, neither normalised nor negated.
        getOsgLight()->setPosition(osg::Vec4(d[0], d[1], d[2], 0.0f));
        direction->setHasChanged(false);
    }
    Light::osgUpdateNodeCallback(node, nv);
}

KIVO_REGISTER_TYPE_AS(PointLight, Light, "Pointlight", new PointLight)

PointLight::PointLight(Manager* manager, CallbackThread* thread) : Light(manager, thread)
{
    position = new SFVec3(INPUT, "position", this, kivo::basic::Vec3(0.0f, 0.0f, -1.0f));
    constantAttenuation = new SFFloat(INPUT, "constantAttenuation", this, 1.0f);
    linearAttenuation = new SFFloat(INPUT, "linearAttenuation", this, 0.8f);
    quadraticAttenuation = new SFFloat(INPUT, "quadraticAttenuation", this, 0.8f);
    markFieldsChanged();
    PointLight::osgUpdateNodeCallback(getOsgNode(), nullptr);
}

PointLight::~PointLight() = default;

void PointLight::write()
{
    std::cout << "position Field : ";
    position->write(std::cout);
    std::cout << std::endl;
    writeLightFields();
}

void PointLight::addViewport3D(Viewport3D* viewport)
{
    Light::addViewport3D(viewport);
}

void PointLight::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    if (anyChanged(position, constantAttenuation, linearAttenuation, quadraticAttenuation))
    {
        osg::Light* light = getOsgLight();
        const kivo::basic::Vec3 p = position->getValue();
        // A fourth component of 1 makes this a place in the scene, and only such lights are
        // attenuated.
        light->setPosition(osg::Vec4(p[0], p[1], p[2], 1.0f));
        // OpenGL divides the light by constant + linear * d + quadratic * d * d. The defaults 1,
        // 0.8 and 0.8 give 1 / 2.6, about 0.38, at distance 1 and 1 / 5.8, about 0.17, at distance
        // 2.
        light->setConstantAttenuation(constantAttenuation->getValue());
        light->setLinearAttenuation(linearAttenuation->getValue());
        light->setQuadraticAttenuation(quadraticAttenuation->getValue());
        position->setHasChanged(false);
        constantAttenuation->setHasChanged(false);
        linearAttenuation->setHasChanged(false);
        quadraticAttenuation->setHasChanged(false);
    }
    Light::osgUpdateNodeCallback(node, nv);
}

} // namespace viz3D
} // namespace display
} // namespace kivo
