// Matrix product and inverse of kivo::basic::Matrix against osg::Matrixf,
// which shares its layout and conventions.

#include <kivo/basic/Matrix>

#include <osg/Matrixf>

#include <benchmark/benchmark.h>

using kivo::basic::Matrix;
using kivo::basic::Vec3;

namespace
{

// Times products, in-place products and inverses of the two matrix classes in matching pairs. Both
// sides start from the same values, since affine() and projective() build the inputs and toOsg()
// converts them before the timed loop starts. DoNotOptimize around the operands and results keeps
// the compiler from dropping work whose outcome nothing else reads.
Matrix affine()
{
    return Matrix::scale(2, 3, 4) * Matrix::rotate(0.7f, Vec3(1, 2, 3)) * Matrix::translate(5, -6, 7);
}

Matrix projective()
{
    return Matrix::lookAt(Vec3(1, 2, 3), Vec3(0, 0, 0), Vec3(0, 0, 1)) * Matrix::perspective(45, 4.0f / 3, 0.1f, 100);
}

osg::Matrixf toOsg(const Matrix& m)
{
    // Hands over the elements in storage order without a transpose, which is right only while both
    // classes keep the same layout.
    return osg::Matrixf(m.ptr());
}

void KivoProduct(benchmark::State& state)
{
    Matrix a = affine(), b = projective();
    for (auto _ : state)
    {
        // Makes the compiler assume the operands may have changed, so it can't compute the product
        // once ahead of the loop.
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        Matrix c = a * b;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(KivoProduct);

void OsgProduct(benchmark::State& state)
{
    osg::Matrixf a = toOsg(affine()), b = toOsg(projective());
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        osg::Matrixf c = a * b;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(OsgProduct);

void KivoPostMultInPlace(benchmark::State& state)
{
    Matrix a = affine(), b = projective();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(b);
        // The matrix is not reset between passes: after n of them it holds affine() times
        // projective() to the power n. Each product therefore waits for the one before, unlike in
        // KivoProduct.
        a.postMult(b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(KivoPostMultInPlace);

void OsgPostMultInPlace(benchmark::State& state)
{
    osg::Matrixf a = toOsg(affine()), b = toOsg(projective());
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(b);
        a.postMult(b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(OsgPostMultInPlace);

template <bool Projective> void KivoInvert(benchmark::State& state)
{
    // The template argument picks the input, so both registrations below share this loop.
    const Matrix m = Projective ? projective() : affine();
    Matrix inv;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(inv.invert(m));
        benchmark::DoNotOptimize(inv);
    }
}
BENCHMARK_TEMPLATE(KivoInvert, false)->Name("KivoInvertAffine");
BENCHMARK_TEMPLATE(KivoInvert, true)->Name("KivoInvertProjective");

template <bool Projective> void OsgInvert(benchmark::State& state)
{
    const osg::Matrixf m = toOsg(Projective ? projective() : affine());
    osg::Matrixf inv;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(inv.invert(m));
        benchmark::DoNotOptimize(inv);
    }
}
BENCHMARK_TEMPLATE(OsgInvert, false)->Name("OsgInvertAffine");
BENCHMARK_TEMPLATE(OsgInvert, true)->Name("OsgInvertProjective");

void KivoInvertElimination(benchmark::State& state)
{
    const Matrix m = projective();
    Matrix inv;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(m);
        // Takes the same input as KivoInvertProjective, which makes that the row to compare with.
        benchmark::DoNotOptimize(inv.invert_4x4_orig(m));
        benchmark::DoNotOptimize(inv);
    }
}
BENCHMARK(KivoInvertElimination);

} // namespace
