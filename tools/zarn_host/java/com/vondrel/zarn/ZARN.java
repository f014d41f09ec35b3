package com.vondrel.zarn;

import java.io.File;
import java.util.ArrayList;
import java.util.List;

/** The camera application's view of libzarn, with the two callbacks it serves. */
public class ZARN {
    public static native int Init(String filesPath);
    public static native int Draw(int[] frame);
    public static native int SetCmd(int cmd, int value);
    public static native int SetCar(String car, int mode);
    public static native float[] GetImagesPoints();
    public static native int[] GetLumaRect();
    public static native int SetLuma(float[] luma);
    public static native int Debug(int[] calib, float[] points);
    public static native int GenPlate(int province, String text, int colour);
    public static native int SetTirePressure(int[] data);

    /** Folder relative picture paths are resolved against, as the application's assets are. */
    public static String assetRoot = "";
    public static final List<String> loadedPaths = new ArrayList<>();
    public static final List<int[]> signals = new ArrayList<>();

    static void signalNotifyNative(int code, int a, int b, int c) {
        synchronized (signals) {
            signals.add(new int[] {code, a, b, c});
        }
    }

    static int zarnLoadTexture(String path, int texture, int mode) {
        synchronized (loadedPaths) {
            loadedPaths.add(path + "|" + mode);
        }
        String file = path.startsWith("/") ? path : new File(assetRoot, path).getPath();
        return HostGl.loadTexture(file, texture);
    }
}
