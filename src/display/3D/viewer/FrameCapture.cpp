/*
 * Reads the current camera's viewport back into an image after drawing and keeps the latest one
 * for other threads. The mutex covers only the image pointer and the frame count, so the slow read
 * does not hold up lastFrame or frameCount.
 */
#include <kivo/display/3D/viewer/FrameCapture>

#include <osgDB/WriteFile>

namespace kivo
{
namespace display
{
namespace viz3D
{

void FrameCapture::operator()(osg::RenderInfo& renderInfo) const
{
    const osg::Viewport* viewport =
        renderInfo.getCurrentCamera() ? renderInfo.getCurrentCamera()->getViewport() : nullptr;
    if (!viewport)
        return;
    // Read outside the lock; readers only ever see a finished image.
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->readPixels(static_cast<int>(viewport->x()), static_cast<int>(viewport->y()),
                      static_cast<int>(viewport->width()), static_cast<int>(viewport->height()), GL_RGBA,
                      GL_UNSIGNED_BYTE);
    std::lock_guard<std::mutex> guard(_mutex);
    _image = image;
    ++_frames;
}

osg::ref_ptr<osg::Image> FrameCapture::lastFrame() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    if (!_image)
        return nullptr;
    // A deep copy gives the caller pixels of its own, which writeLastFrame can then encode to disk
    // without holding the mutex.
    return new osg::Image(*_image, osg::CopyOp::DEEP_COPY_ALL);
}

unsigned int FrameCapture::frameCount() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _frames;
}

bool FrameCapture::writeLastFrame(const std::string& fileName) const
{
    osg::ref_ptr<osg::Image> image = lastFrame();
    return image && osgDB::writeImageFile(*image, fileName);
}

} // namespace viz3D
} // namespace display
} // namespace kivo
