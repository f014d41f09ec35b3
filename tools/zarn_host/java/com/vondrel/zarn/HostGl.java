package com.vondrel.zarn;

/** GL context of the host application stand-in: Mesa's surfaceless EGL, current on the calling thread. */
public class HostGl {
    static {
        System.loadLibrary("zarn_hostgl");
    }

    public static native boolean makeCurrent(int width, int height);
    public static native int loadTexture(String path, int texture);
    public static native int glError();
    /** An external texture holding a 2560x1440 mosaic: red front, green rear, blue left, yellow right. */
    public static native int makeMosaic();
    /** An external texture holding the camera mosaic picture at path; 0 when it cannot be read. */
    public static native int loadMosaic(String path);
    /** Writes the current framebuffer as a picture (PNG by the name's extension). */
    public static native boolean savePicture(String path);
}
