"""quorbin.cluster.KMeans against scikit-learn's KMeans."""
import numpy as np
import pytest
import sklearn.cluster as sk
from sklearn.datasets import load_iris, load_wine, make_blobs
from sklearn.metrics import adjusted_rand_score
from sklearn.preprocessing import StandardScaler


import quorbin


def _datasets():
    X_iris, _ = load_iris(return_X_y=True)
    X_wine = StandardScaler().fit_transform(load_wine(return_X_y=True)[0])
    X_blobs, _ = make_blobs(n_samples=600, centers=5, n_features=3, random_state=3)
    return {"iris": (X_iris, 3), "wine": (X_wine, 3), "blobs": (X_blobs, 5)}


DATA = _datasets()


@pytest.mark.parametrize("name", list(DATA))
@pytest.mark.parametrize("algorithm, use_kdtree", [("lloyd", False), ("lloyd", True),
                                                   ("elkan", False), ("hamerly", False)])
def test_kmeans_inertia_is_scikit_learns(name, algorithm, use_kdtree):
    X, k = DATA[name]
    ours = quorbin.KMeans(k, n_init=10, random_state=0, algorithm=algorithm,
                          use_kdtree=use_kdtree).fit(X)
    theirs = sk.KMeans(k, n_init=10, random_state=0).fit(X)
    assert ours.inertia_ == pytest.approx(theirs.inertia_, rel=0.01)
    # The reported inertia and labels are those of the reported centres.
    d2 = ((X[:, None, :] - ours.cluster_centers_[None]) ** 2).sum(axis=2)
    np.testing.assert_array_equal(ours.labels_, d2.argmin(axis=1))
    assert ours.inertia_ == pytest.approx(d2.min(axis=1).sum(), rel=1e-10)
    assert adjusted_rand_score(ours.labels_, theirs.labels_) > 0.9
    assert getattr(ours, "n_iter_", 1) >= 1


def test_more_runs_never_give_a_higher_inertia():
    X, k = DATA["wine"]
    one = quorbin.KMeans(6, n_init=1, random_state=5).fit(X)
    many = quorbin.KMeans(6, n_init=8, random_state=5).fit(X)
    assert many.inertia_ <= one.inertia_ + 1e-9


def test_transform_predict_and_score_use_the_centres():
    X, k = DATA["blobs"]
    est = quorbin.KMeans(k, random_state=0)
    D = est.fit_transform(X)
    ref = np.sqrt(((X[:, None, :] - est.cluster_centers_[None]) ** 2).sum(axis=2))
    np.testing.assert_allclose(D, ref, rtol=1e-10)
    np.testing.assert_array_equal(est.predict(X), est.labels_)
    np.testing.assert_array_equal(est.fit_predict(X), est.labels_)
    assert est.score(X) == pytest.approx(-est.inertia_, rel=1e-10)
    assert list(est.get_feature_names_out()) == [f"kmeans{i}" for i in range(k)]


def test_kmeans_refuses_fewer_samples_than_clusters():
    with pytest.raises(ValueError, match="n_samples=3 should be >= n_clusters=4"):
        quorbin.KMeans(4).fit(np.eye(3))
    with pytest.raises(ValueError, match="The 'algorithm' parameter of KMeans"):
        quorbin.KMeans(algorithm="full").fit(np.eye(3))
