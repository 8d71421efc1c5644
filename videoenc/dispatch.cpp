// Chooses the processor variant of every kernel entry once per Init.
#include "platform/cpucheck.h"
#include "videoenc/kernels.h"
#include "videoenc/m2venccore.h"

t_KernelTable Kernels;
uint32_t CM2VEncCore::cpu_features;
uint8_t CM2VEncCore::bWorker;

void FillKernelTable(t_KernelTable *t, uint32_t f) {
  if (!t) return;
  if (f & 0x2) {
    // Extended set: processors with MMX extensions.
    t->ConvertI420 = ConvertI420_isse;
    t->ConvertYV12 = ConvertYV12_isse;
    t->ConvertYUY2 = ConvertYUY2_isse;
    t->ConvertUYVY = ConvertUYVY_isse;
    t->ConvertVYUY = ConvertVYUY_isse;
    t->ConvertRGB24 = ConvertRGB24_isse;
    t->ConvertRGB32 = ConvertRGB32_isse;
    t->ConvertRGB555 = ConvertRGB555_isse;
    t->ConvertRGB565 = ConvertRGB565_isse;
    t->ForwardDct = ForwardDct_mmx;
    t->WeightCoefficients = WeightCoefficients_mmx;
    t->InverseDct = InverseDct_mmx;
    t->HalfPelPlanes = HalfPelPlanes_isse;
    t->Decimate2x2 = Decimate2x2_isse;
    t->BlockSad8 = BlockSad8_isse;
    t->BlockSad16 = BlockSad16_isse;
    t->BlockSadAvg16 = BlockSadAvg16_isse;
    t->BlockVariance16 = BlockVariance16_isse;
    t->BlockMeanDev16 = BlockMeanDev16_isse;
    t->BlockMeanDev8 = BlockMeanDev8_isse;
    t->PredictComponent = PredictComponent_isse;
    t->CopyPrediction = CopyPrediction_isse;
    t->QuantIntra = QuantIntra_mmx;
    t->QuantNonIntra = QuantNonIntra_mmx;
    t->DequantIntra = DequantIntra_mmx;
    t->DequantNonIntra = DequantNonIntra_mmx;
    t->AddPrediction = AddPrediction_mmx;
    t->SubPrediction = SubPrediction_mmx;
    t->StoreIntraBlock = StoreIntraBlock_mmx;
    t->LoadIntraBlock = LoadIntraBlock_mmx;
  } else if (f & 0x1) {
    t->ConvertI420 = ConvertI420_mmx;
    t->ConvertYV12 = ConvertYV12_mmx;
    t->ConvertYUY2 = ConvertYUY2_mmx;
    t->ConvertUYVY = ConvertUYVY_mmx;
    t->ConvertVYUY = ConvertVYUY_mmx;
    t->ConvertRGB24 = ConvertRGB24_mmx;
    t->ConvertRGB32 = ConvertRGB32_mmx;
    t->ConvertRGB555 = ConvertRGB555_mmx;
    t->ConvertRGB565 = ConvertRGB565_mmx;
    t->ForwardDct = ForwardDct_mmx;
    t->WeightCoefficients = WeightCoefficients_plain;
    t->InverseDct = InverseDct_mmx;
    t->HalfPelPlanes = HalfPelPlanes_mmx;
    t->Decimate2x2 = Decimate2x2_mmx;
    t->BlockSad8 = BlockSad8_mmx;
    t->BlockSad16 = BlockSad16_mmx;
    t->BlockSadAvg16 = BlockSadAvg16_mmx;
    t->BlockVariance16 = BlockVariance16_plain;
    t->BlockMeanDev16 = BlockMeanDev16_mmx;
    t->BlockMeanDev8 = BlockMeanDev8_mmx;
    t->PredictComponent = PredictComponent_mmx;
    t->CopyPrediction = CopyPrediction_mmx;
    t->QuantIntra = QuantIntra_mmx;
    t->QuantNonIntra = QuantNonIntra_mmx;
    t->DequantIntra = DequantIntra_mmx;
    t->DequantNonIntra = DequantNonIntra_mmx;
    t->AddPrediction = AddPrediction_mmx;
    t->SubPrediction = SubPrediction_mmx;
    t->StoreIntraBlock = StoreIntraBlock_mmx;
    t->LoadIntraBlock = LoadIntraBlock_mmx;
  } else {
    t->ConvertI420 = ConvertI420_plain;
    t->ConvertYV12 = ConvertYV12_plain;
    t->ConvertYUY2 = ConvertYUY2_plain;
    t->ConvertUYVY = ConvertUYVY_plain;
    t->ConvertVYUY = ConvertVYUY_plain;
    t->ConvertRGB24 = ConvertRGB24_plain;
    t->ConvertRGB32 = ConvertRGB32_plain;
    t->ConvertRGB555 = ConvertRGB555_plain;
    t->ConvertRGB565 = ConvertRGB565_plain;
    t->ForwardDct = ForwardDct_plain;
    t->WeightCoefficients = WeightCoefficients_plain;
    t->InverseDct = InverseDct_plain;
    t->HalfPelPlanes = HalfPelPlanes_plain;
    t->Decimate2x2 = Decimate2x2_plain;
    t->BlockSad8 = BlockSad8_plain;
    t->BlockSad16 = BlockSad16_plain;
    t->BlockSadAvg16 = BlockSadAvg16_plain;
    t->BlockVariance16 = BlockVariance16_plain;
    t->BlockMeanDev16 = BlockMeanDev16_plain;
    t->BlockMeanDev8 = BlockMeanDev8_plain;
    t->PredictComponent = PredictComponent_plain;
    t->CopyPrediction = CopyPrediction_plain;
    t->QuantIntra = QuantIntra_plain;
    t->QuantNonIntra = QuantNonIntra_plain;
    t->DequantIntra = DequantIntra_plain;
    t->DequantNonIntra = DequantNonIntra_plain;
    t->AddPrediction = AddPrediction_plain;
    t->SubPrediction = SubPrediction_plain;
    t->StoreIntraBlock = StoreIntraBlock_plain;
    t->LoadIntraBlock = LoadIntraBlock_plain;
  }
  if (f & 0x8) {
    t->ConvertYUY2 = ConvertYUY2_sse2;
    t->CopyPrediction = CopyPrediction_sse2;
  }
  if (f & 0x40) {
    t->CopyPrediction = CopyPrediction_sse3;
    t->BlockSad16 = BlockSad16_sse3;
  }
}

void CM2VEncCore::InitKernelDispatch() {
  CCPUCheck probe;
  cpu_features = probe.m_Features;
  bWorker = (cpu_features & 0x20) ? 1 : 0;
  FillKernelTable(&Kernels, cpu_features);
}
