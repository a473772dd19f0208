"""The Python classes of the camera plug-in (orvanta.depthai and the string
containers) against the FAKE depthai module of tests/python/fake_depthai.
No device and no real depthai package are involved."""

import pathlib
import sys
import threading
import time

import pytest

from python_module_support import import_native

FAKE = pathlib.Path(__file__).resolve().parent / "fake_depthai"
if str(FAKE) not in sys.path:
    sys.path.insert(0, str(FAKE))


@pytest.fixture(scope="module")
def native():
    return import_native()[0]


@pytest.fixture(scope="module")
def dai(native):
    return native.depthai


@pytest.fixture
def fake():
    import depthai
    import fake_oak
    depthai.reset()
    return depthai, fake_oak


def test_configuration_as_dict_lists_the_plain_settings_in_order(dai):
    values = dai.Configuration().asDict()
    assert len(values) == 33
    assert list(values.items())[0] == ("useStereo", True)
    assert list(values.items())[-1] == ("disableCameras", False)
    assert values["accFrequencyHz"] == 500
    assert values["keyframeCandidateEveryNthFrame"] == 6
    assert not {"imuToGnss", "parameterSets", "internalParameters"} & set(values)


def test_keyword_construction_goes_through_update(dai):
    changed = dai.Configuration(useSlam=False, monoQueueSize=4).asDict()
    default = dai.Configuration().asDict()
    assert {k for k in default if default[k] != changed[k]} == {"useSlam", "monoQueueSize"}
    with pytest.raises(AttributeError):
        dai.Configuration(useSlam=False, noSuchSetting=1)
    existing = dai.Configuration()
    with pytest.raises(AttributeError):
        existing.update(useSlam=False, noSuchSetting=1)
    assert existing.useSlam is False, "assignments before the failing one stay"
    with pytest.raises(TypeError):
        existing.monoQueueSize = -1
    assert existing.monoQueueSize == 8
    existing.keyframeCandidateEveryNthFrame = -1
    assert existing.keyframeCandidateEveryNthFrame == -1
    with pytest.raises(TypeError):
        existing.useStereo = "yes"


def test_gnss_offset_is_copied_in_and_out(native, dai):
    configuration = dai.Configuration()
    assert configuration.imuToGnss is None
    configuration.imuToGnss = native.Vector3d(1, 2, 3)
    read = configuration.imuToGnss
    assert (read.x, read.y, read.z) == (1, 2, 3)
    read.x = 9
    assert configuration.imuToGnss.x == 1
    with pytest.raises(TypeError):
        configuration.imuToGnss = None
    assert configuration.imuToGnss.z == 3


def test_string_members_are_live_views(native, dai):
    configuration = dai.Configuration()
    sets = configuration.parameterSets
    assert repr(sets) == "StringVector[wrapper-base, oak-d, live]"
    sets.append("extra")
    assert len(configuration.parameterSets) == 4
    configuration.parameterSets = ["a", "b"]
    assert list(sets) == ["a", "b"], "a view read before the assignment shows it"
    configuration.internalParameters = {"scale": 2.5}
    assert dict(configuration.internalParameters.items()) == {"scale": "2.5"}
    with pytest.raises(TypeError):
        configuration.internalParameters = {1: "a"}
    assert dict(configuration.internalParameters.items()) == {"scale": "2.5"}
    with pytest.raises(RuntimeError) as error:
        native.StringStringMap({1: "a"})
    assert str(error.value) == "Orvanta error: a StringStringMap key must be a str or bytes, got int (1)"


def test_string_containers(native):
    letters = native.StringVector("abc")
    assert len(letters) == 3 and list(letters) == ["a", "b", "c"]
    mapping = native.StringStringMap({"b": None, "a": 2})
    assert list(mapping) == ["a", "b"]
    assert mapping["b"] == "None" and mapping["a"] == "2"
    assert 5 not in mapping
    assert not hasattr(native.depthai, "StringVector"), "the containers are top-level classes"


def test_hooks_have_no_constructor_and_unset_hooks_cannot_be_read(dai, fake):
    depthai, _ = fake
    with pytest.raises(TypeError):
        dai.Hooks()
    pipeline = dai.Pipeline(depthai.Pipeline())
    with pytest.raises(TypeError):
        pipeline.hooks.imu
    hook = lambda message: None  # noqa: E731
    pipeline.hooks.imu = hook
    assert pipeline.hooks.imu is hook


def test_pipeline_constructor_overloads(dai, fake):
    depthai, _ = fake

    def built(*args, **kwargs):
        depthai.reset()
        pipeline = dai.Pipeline(depthai.Pipeline(), *args, **kwargs)
        return pipeline.orvantaConfigurationYAML, list(depthai.CALLS)

    default = built()
    assert built(**{}) == default
    assert built(dai.Configuration()) == default
    configuration = dai.Configuration(useSlam=False)
    assert built(configuration, None) == built(configuration)
    assert built(useSlam=False) == built(configuration)
    with pytest.raises(AttributeError):
        dai.Pipeline(depthai.Pipeline(), configuration=configuration)
    with pytest.raises(TypeError):
        dai.Pipeline(depthai.Pipeline(), configuration, 5)
    dai.Pipeline(depthai.Pipeline(), configuration, lambda output: None)


def test_pipeline_node_handles(dai, fake):
    depthai, fake_oak = fake
    pipeline = dai.Pipeline(depthai.Pipeline(), useSlam=False)
    assert pipeline.stereo is pipeline.stereo
    assert pipeline.color is None
    primary = pipeline.monoPrimary
    pipeline.monoLeft = "replaced"
    assert pipeline.monoPrimary is primary
    pipeline.xoutDepth = None
    assert pipeline.xoutDepth is None
    depthai.reset()
    pipeline.startSession(fake_oak.oak_d()).close()
    assert ("getOutputQueue", "orvanta_depth", 20, False) in depthai.CALLS, "still counts as present"


def test_imu_to_camera_matrix(dai, fake):
    depthai, _ = fake
    pipeline = dai.Pipeline(depthai.Pipeline())
    assert pipeline.imuToCameraLeft == [[0.0] * 4] * 4
    identity = [[1.0 if r == c else 0.0 for c in range(4)] for r in range(4)]
    pipeline.imuToCameraLeft = identity
    pipeline.imuToCameraLeft[0][0] = 5.0
    assert pipeline.imuToCameraLeft == identity
    with pytest.raises(TypeError):
        pipeline.imuToCameraLeft = [[1.0] * 4] * 3
    assert pipeline.imuToCameraLeft == identity
    pipeline.orvantaConfigurationYAML = b"useSlam: False\n"
    assert pipeline.orvantaConfigurationYAML == "useSlam: False\n"


def start(dai, depthai, fake_oak, **settings):
    configuration = dai.Configuration(useSlam=False, **settings)
    return dai.Pipeline(depthai.Pipeline(), configuration).startSession(fake_oak.oak_d())


def test_session_closes_on_leaving_with_and_the_error_propagates(dai, fake):
    depthai, fake_oak = fake
    with pytest.raises(ValueError):
        with start(dai, depthai, fake_oak) as session:
            assert session.getOutput() is None
            raise ValueError("inside")
    with pytest.raises(RuntimeError, match="^Orvanta Session is closed.$"):
        session.hasOutput()
    session.close()
    with pytest.raises(TypeError):
        dai.Session()


def test_session_argument_conversions(native, dai, fake):
    depthai, fake_oak = fake
    with start(dai, depthai, fake_oak) as session:
        with pytest.raises(TypeError):
            session.addTrigger(1.0, 1.5)
        with pytest.raises(TypeError):
            session.addTrigger(1.0, 2 ** 31)
        with pytest.raises(TypeError):
            session.addGnss(1.0, native.WgsCoordinates(), [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]])
        with pytest.raises(RuntimeError, match="^Orvanta Session::work\\(\\) is DEPRECATED$"):
            session.work()
        session.addTrigger(1.0, 3)


def test_wait_for_output_lets_other_threads_run(dai, fake):
    depthai, fake_oak = fake
    session = start(dai, depthai, fake_oak)
    outcome = []

    def wait():
        try:
            outcome.append(session.waitForOutput())
        except RuntimeError as error:
            outcome.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    ticks = 0
    deadline = time.monotonic() + 0.2
    while time.monotonic() < deadline:
        ticks += 1
        time.sleep(0.001)
    assert ticks > 10 and not outcome
    session.close()
    waiter.join(timeout=10)
    assert outcome == ["Orvanta terminated during waitForOutput (not safe)"]
