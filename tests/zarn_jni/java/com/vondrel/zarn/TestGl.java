package com.vondrel.zarn;

/** Test-only GL context: Mesa's surfaceless EGL, current on the calling thread. */
public class TestGl {
    static {
        System.loadLibrary("zarn_testgl");
    }

    public static native boolean makeCurrent(int width, int height);
    public static native int loadTexture(String path, int texture);
    public static native int glError();
}
