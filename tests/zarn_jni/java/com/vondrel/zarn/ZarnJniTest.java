package com.vondrel.zarn;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;

/**
 * Drives libzarn from a real JVM as the camera application does. Arguments:
 * the library path, the files folder, the HU_ROOT folder, the assets folder.
 * Ends with "N passed, N failed".
 */
public class ZarnJniTest {
    static int passed, failed;

    static void check(boolean ok, String what) {
        if (ok) {
            passed++;
        } else {
            failed++;
            System.out.println("FAIL: " + what);
        }
    }

    static void expect(int got, int want, String what) {
        check(got == want, what + ": got " + got + ", want " + want);
    }

    static byte[] record(String name, byte[] data) {
        byte[] n = name.getBytes(StandardCharsets.UTF_8);
        ByteBuffer b = ByteBuffer.allocate(12 + n.length + data.length).order(ByteOrder.LITTLE_ENDIAN);
        b.putInt(n.length).put(n).putInt(data.length).put(data).put(new byte[] {0x11, 0x22, 0x33, 0x44});
        return b.array();
    }

    static void writePackage(File f, String car, int paramsBytes, int tireBytes) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.write(record(car + "\\params.bin", new byte[paramsBytes]));
        out.write(record(car + "\\tires\\right_30\\f5.tlx", new byte[tireBytes]));
        out.write(record(car + "\\color\\all\\0.tlx", new byte[16]));
        try (FileOutputStream fo = new FileOutputStream(f)) {
            fo.write(out.toByteArray());
        }
    }

    static boolean loaded(String entry) {
        synchronized (ZARN.loadedPaths) {
            return ZARN.loadedPaths.contains(entry);
        }
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        String files = args[1];
        String root = args[2];
        ZARN.assetRoot = args[3];

        // Before Init: every entry refuses, four commands are kept.
        expect(ZARN.Draw(new int[] {-1}), -9, "Draw before Init");
        expect(ZARN.SetCar("car", 0), -9, "SetCar before Init");
        expect(ZARN.SetLuma(new float[8]), -9, "SetLuma before Init");
        expect(ZARN.Debug(new int[10], new float[96]), -9, "Debug before Init");
        expect(ZARN.GenPlate(1, "A12345", 0), -9, "GenPlate before Init");
        expect(ZARN.SetTirePressure(new int[24]), -9, "SetTirePressure before Init");
        check(ZARN.GetImagesPoints() == null, "GetImagesPoints before Init");
        check(ZARN.GetLumaRect() == null, "GetLumaRect before Init");
        expect(ZARN.SetCmd(0, 5), -9, "SetCmd view mode before Init");
        expect(ZARN.SetCmd(13, 1), 1, "picture mode before Init");
        expect(ZARN.SetCmd(17, 2), 1, "luma mode before Init");
        expect(ZARN.SetCmd(19, 3), 1, "screen preset before Init");
        expect(ZARN.SetCmd(89, (150 << 16) | 600), 0, "resolution with a size of 200 or less");
        expect(ZARN.Draw(null), -9, "Draw(null) before Init");

        check(HostGl.makeCurrent(1280, 800), "GL context");
        expect(ZARN.Init(null), 0, "Init(null)");
        expect(ZARN.SetLuma(new float[8]), -9, "still not initialised after Init(null)");
        expect(ZARN.Init("/" + "x".repeat(300) + "/"), 0, "Init with an over-long path");

        expect(ZARN.Init(files), 1, "Init");
        expect(HostGl.glError(), 0, "no GL error after Init");
        // Init loads the common pictures in this order, then the snapshot.
        String[] initLoads = {"common/car_bottom1.png", "common/track.png", "common/track_tire.png",
            "common/track_tire2.png", files + "/common/plate/plate.png", "common/line.png",
            "common/tire_warning.png", "common/power_low.png", "common/leak.png", "common/pressure_low.png",
            "common/pressure_high.png", "common/temperature_high.png", "common/tire_ok.png",
            "common/safe_line.png", "common/radar_corner_1.png", "common/radar_corner_2.png",
            "common/radar_corner_3.png", "common/radar_line_1.png", "common/radar_line_2.png",
            "common/radar_line_3.png", "common/radar_wall_green.png", "common/radar_wall_yellow.png",
            "common/radar_wall_red.png", root + "/sdcard/zarn/pic.bmp"};
        synchronized (ZARN.loadedPaths) {
            for (int i = 0; i < initLoads.length; i++) {
                String got = i < ZARN.loadedPaths.size() ? ZARN.loadedPaths.get(i) : "(none)";
                check(got.equals(initLoads[i] + "|2"), "Init load " + i + ": got " + got + ", want " + initLoads[i]);
            }
        }

        // After Init.
        expect(ZARN.Init(files), 1, "second Init");
        expect(ZARN.SetCar("car", 11), -9, "SetCar mode 11");
        expect(ZARN.SetCar("car", -1), -9, "SetCar mode -1");
        expect(ZARN.SetCar(null, 0), -5, "SetCar(null)");
        expect(ZARN.SetCar("nocar", 0), -5, "SetCar of a missing car");
        expect(ZARN.SetCar("missing.pkg", 1), -1, "SetCar of a missing package");
        new File(files, "common").mkdirs();
        writePackage(new File(files, "common/small.pkg"), "small", 1000, 600);
        expect(ZARN.SetCar("small.pkg", 1), -4, "package with a 1000-byte params.bin");
        writePackage(new File(files, "common/sedan.pkg"), "sedan", 3808, 600);
        expect(ZARN.SetCar("sedan.pkg", 1), 1, "package installed");
        check(new File(files + "/.tmp/sedan/tires/right_30/f5.tlx").length() == 600, "package unpacked");
        expect(ZARN.SetCar("sedan", 3), 1, "car selected with 24 angle pictures");
        // Car pictures are named "<files>.tmp/" + "/" + car + "/color/all/<angle>.tlx".
        String carDir = files + ".tmp//sedan/color/all/";
        check(loaded(carDir + "0.tlx|1"), "angle picture 0 loaded");
        check(loaded(carDir + "23_xxxxx.tlx|1"), "alpha picture 23 loaded");
        check(!loaded(carDir + "24.tlx|1"), "angle picture 24 not loaded");

        expect(ZARN.SetTirePressure(null), 0, "SetTirePressure(null)");
        expect(ZARN.SetTirePressure(new int[23]), 0, "SetTirePressure with 23 values");
        expect(ZARN.SetTirePressure(new int[24]), 1, "SetTirePressure");
        expect(ZARN.SetLuma(null), 0, "SetLuma(null)");
        expect(ZARN.SetLuma(new float[7]), 0, "SetLuma with 7 means");
        expect(ZARN.SetLuma(new float[] {128, 128, 128, 128, 128, 128, 128, 128}), 1, "SetLuma");
        expect(ZARN.Debug(null, new float[96]), 0, "Debug(null)");
        expect(ZARN.Debug(new int[9], new float[96]), 0, "Debug with 9 integers");
        expect(ZARN.Draw(null), 0, "Draw(null)");
        expect(ZARN.Draw(new int[0]), 0, "Draw with an empty array");
        expect(ZARN.Draw(new int[] {-1}), 1, "Draw");
        expect(ZARN.GenPlate(0, null, 0), 0, "GenPlate(null)");
        expect(ZARN.GenPlate(0, "A12345", 3), 0, "GenPlate colour 3");
        expect(ZARN.GenPlate(0, "A12345", 1), 1, "GenPlate");

        float[] pts = ZARN.GetImagesPoints();
        check(pts != null && pts.length == 96 && pts[0] == 326f && pts[64 + 2] == 720f, "image points");
        int[] rects = ZARN.GetLumaRect();
        check(rects != null && rects.length == 32, "luma rectangles");
        expect(ZARN.SetCmd(89, (1024 << 16) | 600), 1, "resolution after Init");
        expect(ZARN.SetCmd(200, 1), 1, "unlisted command");

        // Entries from another thread are serialised with the GL thread's.
        Thread t = new Thread(() -> {
            for (int i = 0; i < 200; i++)
                ZARN.SetLuma(new float[] {100, 110, 120, 130, 140, 150, 160, 170});
        });
        t.start();
        for (int i = 0; i < 200; i++)
            ZARN.Draw(new int[] {-1});
        t.join();

        Files.deleteIfExists(new File(files, "common/small.pkg").toPath());
        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
