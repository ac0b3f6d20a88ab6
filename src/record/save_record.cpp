#include "failure.h"
#include "record.h"

bool PngWriterAccepts(const ImageData* image) { return PngWriterAcceptsSize(image->width, image->height); }

namespace {

// A record's rows, straight from its buffer.
class RecordRows : public PngRowSource {
public:
    RecordRows(const uint8_t* bits, size_t stride) : bits_(bits), stride_(stride) {}
    // Rows lie without padding: 5 pixels of 3 bytes give a stride of 15, and the third call
    // returns offset 30. The caller keeps count of the rows.
    const uint8_t* NextRow() override { return bits_ + next_++ * stride_; }
    bool CanRestart() const override { return true; }
    bool Restart() override {
        next_ = 0;
        return true;
    }

private:
    const uint8_t* bits_;
    size_t stride_;
    size_t next_ = 0;
};

// Whether the record's alpha is kept, by the program's rule: its palette's
// entries (each a value the pixels hold), or every pixel, those never filled
// being zeros.
bool KeepsAlpha(const ImageData* image) {
    if (!image->alpha) return false;
    AlphaRange range;
    if (IsIndexedType(image->type)) {
        range.Add(GetImagePalette(image), static_cast<size_t>(image->paletteCount));
        return range.Kept();
    }
    size_t begin = 0;
    size_t end = 0;
    GetFilledRange(image, &begin, &end);
    if (begin > 0 || end < ImagePixelCount(image)) range.AddZeros();
    range.Add(GetImageBits(image) + begin * kQuadBytes, end - begin);
    return range.Kept();
}

}  // namespace

int SavePng(const char* path, const ImageData* image, int16_t* errorCode) {
    // The whole-picture API reads the settings for each picture.
    return SavePngWith(path, image, PngWriteSettingsFromEnvironment(), nullptr, errorCode);
}

int SavePngWith(const char* path, const ImageData* image, const PngWriteSettings& settings, PngWriteReport* report,
                int16_t* errorCode) {
    if (path == nullptr || image == nullptr) return Fail(errorCode, PNG_ERROR_ARGUMENT);
    if (image->width == 0 || image->height == 0) return Fail(errorCode, PNG_ERROR_EMPTY);
    // A record with negative dimensions or without its buffers holds no
    // picture to write.
    const bool known = image->type == IMAGE_RGB || IsIndexedType(image->type);
    if (image->width < 0 || image->height < 0 || (known && GetImageBits(image) == nullptr) ||
        (IsIndexedType(image->type) && GetImagePalette(image) == nullptr))
        return Fail(errorCode, PNG_ERROR_ARGUMENT);
    RecordRows rows(GetImageBits(image), static_cast<size_t>(image->width) * static_cast<size_t>(image->bytesPerPixel));
    PngPicture picture;
    picture.type = image->type;
    picture.bytesPerPixel = image->bytesPerPixel;
    picture.width = image->width;
    picture.height = image->height;
    picture.paletteCount = image->paletteCount;
    picture.palette = GetImagePalette(image);  // present for indexed types, checked above
    picture.alpha = KeepsAlpha(image);
    picture.profile = image->profile.get();
    picture.profileBytes = image->profileBytes;
    return SavePngRows(path, picture, &rows, settings, report, errorCode);
}
